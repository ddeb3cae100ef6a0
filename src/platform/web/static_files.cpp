/*
 * Takes a request target to a file on disk and its content type in steps that share no state:
 * TargetPath, DecodePath, CleanPath, FindStatic, ContentTypeFor. The order matters: with the query
 * cut before decoding, an escaped "?" (%3F) stays part of the path, and with escapes decoded
 * before cleaning, "%2e%2e" is resolved like "..". FindStatic builds its candidates from
 * CleanPath's output form.
 */
#include "platform/web/static_files.h"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The error_code overload makes a failed lookup count as "not a regular file" instead of throwing.
bool IsRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must exist: "%4" fails here (0 + 2 >= 2), while "%41" passes and gives 4 * 16 +
    // 1 = 65, "A".
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string_view TargetPath(std::string_view target) {
  std::size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find_first_of("?#");
  return target.substr(0, q);
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // "<=" lets an empty path or a trailing slash end in one empty segment, which is dropped; substr
  // accepts i == size.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // ".." with nothing left to pop is ignored, so "/../x" gives "/x" and "/a/b/../c/" gives
      // "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

StaticResult FindStatic(const std::filesystem::path& work_dir, const std::string& clean_path,
                        bool ends_with_slash) {
  // clean_path is rooted and free of "..", so every candidate stays under its directory.
  if (clean_path.find('\0') != std::string::npos) return {};
  if (clean_path == "/favicon.ico" || clean_path == "/robots.txt") {
    std::string name = clean_path.substr(1);
    if (IsRegularFile(work_dir / name)) return {StaticResult::kFile, work_dir / name};
    if (IsRegularFile(work_dir / "static" / name)) {
      return {StaticResult::kFile, work_dir / "static" / name};
    }
    return {};
  }
  std::string_view prefix = "/static";
  if (clean_path.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rest = clean_path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return {};  // "/staticx" is not under /static
  std::filesystem::path file = work_dir / "static";
  // The leading slash has to go: appending an absolute path with /= would replace work_dir/static
  // altogether.
  if (!rest.empty()) file /= rest.substr(1);
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  if (std::filesystem::is_directory(st)) {
    // Without the trailing slash a directory is kForbidden even when it holds an index.html.
    if (ends_with_slash && IsRegularFile(file / "index.html")) {
      return {StaticResult::kFile, file / "index.html"};
    }
    return {StaticResult::kForbidden, file};
  }
  if (std::filesystem::is_regular_file(st)) return {StaticResult::kFile, file};
  // What exists but is neither directory nor regular file, such as a FIFO or a socket, is refused.
  return {StaticResult::kForbidden, file};
}

std::string_view ContentTypeFor(const std::filesystem::path& file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".pdf", "application/pdf"},
  }};
  // Lowercased so that "A.PNG" matches; only the last extension counts, so "a.tar.gz" is looked up
  // as ".gz" and falls through to the default.
  const std::string ext = platform::text::Lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace platform::web
