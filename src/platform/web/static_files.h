#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::web {

// Percent-decodes a URL path ("+" stays "+"). nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);
// The path of a request target: origin form as is, absolute form without scheme and host,
// without the query; "" when there is none.
std::string_view TargetPath(std::string_view target);
// Lexical normalisation of a rooted path: repeated slashes, "." and ".." resolved, never
// above "/", no trailing slash (except "/" itself).
std::string CleanPath(std::string_view path);

struct StaticResult {
  enum Kind { kNone, kFile, kForbidden } kind = kNone;
  std::filesystem::path file;
};

// What the static-file handler makes of a cleaned path under work_dir: /static[/...] from
// work_dir/static, /favicon.ico and /robots.txt from work_dir, else from work_dir/static.
// ends_with_slash tells whether the request path ended with "/" before cleaning.
StaticResult FindStatic(const std::filesystem::path& work_dir, const std::string& clean_path,
                        bool ends_with_slash);

// Content-Type by file extension; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(const std::filesystem::path& file);

}  // namespace platform::web
