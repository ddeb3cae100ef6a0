#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace platform::ini {

// What one Load may read in all, the file and its includes: files, and bytes (16 MiB).
inline constexpr int64_t kMaxFiles = 256;
inline constexpr int64_t kMaxBytes = int64_t{16} << 20;

// An INI configuration: sections of keys, read once from a file.
//   - a leading UTF-8 byte-order mark is skipped; lines end at "\n" or "\r\n" and are trimmed;
//   - "#" or ";" at the start of a line makes it a comment (never at the end of a value);
//   - "[name]" opens a section, name lower-cased but not trimmed; lines before the first
//     header and "[default]" belong to "default"; a repeated header continues its section;
//   - key = value splits at the first "="; key trimmed and lower-cased, value trimmed; a value
//     beginning with '"' loses every '"' at both ends; a whole value "${VAR}" or
//     "${VAR||fallback}" is replaced by the environment (fallback when unset or empty);
//   - "include <file>" (the line lower-cased, the name relative to the including file's
//     directory) merges that file's sections key by key at that point; includes nest at most
//     32 deep, and one Load reads at most kMaxFiles files and kMaxBytes bytes in all (the file
//     itself counted), regular files only (not a FIFO, a device or a directory);
//   - any other line is an error: read the content error: "<line>", should key = val
// Look-ups try the run-mode section first, then "default".
class Config {
 public:
  using Section = std::map<std::string, std::string>;

  // Where a stored value came from, for an operator checking a configuration.
  struct Origin {
    std::string file;       // the file that held the line (an included one, when so)
    std::string section;    // the section it is stored in
    std::string env;        // the variable of a "${VAR}" value, else empty
    bool fallback = false;  // "${VAR||text}" gave text: VAR was unset or empty
  };

  // Reads and parses the file; on failure the configuration stays as it was.
  Error Load(const std::string& path);
  // Parses text as the content of a file in directory dir (where includes are resolved).
  Error Parse(std::string_view content, const std::string& dir);

  // The section consulted before "default"; empty means "default" only.
  void set_run_mode(std::string mode);
  const std::string& run_mode() const { return run_mode_; }

  // The run-mode section's value when it is not empty, else the "default" section's value
  // (empty text when missing).
  std::string String(std::string_view key) const;
  // The run-mode section's value when it converts, else the "default" section's value
  // converted by ParseInt: {0, false} when missing.
  std::pair<int64_t, bool> Int(std::string_view key) const;

  // The raw value of key in one section (names matched without regard to case).
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The origin of the value that String (integer false) or Int (integer true) gives for key;
  // nullopt when neither section holds the key.
  std::optional<Origin> Where(std::string_view key, bool integer) const;
  const std::map<std::string, Section>& sections() const { return sections_; }

 private:
  std::map<std::string, Section> sections_;
  std::map<std::string, std::map<std::string, Origin>> origins_;  // section -> key -> origin
  std::string run_mode_;
};

// An optional "+" or "-" followed by decimal digits only. Anything else gives {0, false}; a
// number beyond the 64-bit range gives the nearest limit and false.
std::pair<int64_t, bool> ParseInt(std::string_view text);

}  // namespace platform::ini
