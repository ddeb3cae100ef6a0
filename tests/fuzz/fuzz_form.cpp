// Form and URL decoding: URL-encoded bodies, multipart boundaries and bodies, URL paths.
// Properties: no crash; the multipart check gives the same verdict whether the body comes at
// once or in pieces (split points from the input); a decoded path cleans to an absolute path
// without "." or ".." segments.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web/form.h"
#include "platform/web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace web = platform::web;

  (void)web::ValidUrlEncoded(in);
  (void)web::IsUrlEncodedType(in.substr(0, 200));

  // The first line is a Content-Type, the rest a multipart body.
  std::size_t eol = in.find('\n');
  std::string_view type = in.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  (void)web::IsMultipartType(type);
  std::string boundary = web::MultipartBoundary(type);
  if (boundary.empty()) boundary = "b";
  web::MultipartChecker whole(boundary);
  whole.Feed(body);
  web::MultipartChecker pieces(boundary);
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    std::size_t n = 1 + static_cast<unsigned char>(body[i % body.size()]) % 17;
    pieces.Feed(body.substr(at, n));
    at += n;
  }
  if (whole.Finish() != pieces.Finish()) std::abort();

  std::string_view target = web::TargetPath(in.substr(0, 400));
  if (auto decoded = web::DecodePath(target)) {
    if (!decoded->empty() && decoded->front() == '/') {
      std::string clean = web::CleanPath(*decoded);
      if (clean.empty() || clean.front() != '/') std::abort();
      if (clean.find("/../") != std::string::npos || clean.ends_with("/..") ||
          clean.find("/./") != std::string::npos || clean.find("//") != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
