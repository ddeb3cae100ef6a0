/*
 * Turns INI text into two parallel maps, values and their origins, and answers look-ups on them.
 * Loading alternates between two functions: LoadInto reads a file and hands its text to ParseInto,
 * which calls LoadInto again for an include line and merges the result. One Budget goes through
 * the whole recursion by reference, so its limits hold for the tree of includes, not per file. The
 * finished maps replace the members only after a parse succeeds. Look-ups lower-case their names
 * to match the stored keys and read run_mode_ at each call, so the mode may be set before or after
 * loading.
 */
#include "platform/ini/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::ini {
namespace {

using platform::text::Lower;
using platform::text::Trim;

using Sections = std::map<std::string, Config::Section>;
using Origins = std::map<std::string, std::map<std::string, Config::Origin>>;

// What a parse fills: the values and where each came from.
struct Parsed {
  // Each key stored here has an entry under the same section and key in origins; the merge of an
  // include relies on that.
  Sections sections;
  Origins origins;
};

// Include cycles would otherwise recurse without end.
constexpr int kMaxIncludeDepth = 32;

// What one Load may read in all, the file itself and every include: a file included twice at
// each of a few levels would otherwise be read 2^depth times.
struct Budget {
  int64_t files = 0;
  int64_t bytes = 0;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The views point into s, so the text behind it must outlive the result.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Only a value that is "${...}" as a whole is replaced. For "${PORT||8080}" bar is 4, so the name
// is "PORT" and the fallback starts at 8 and is 13 - 1 - 8 = 4 characters long. A "||" after the
// first "}" does not count as a fallback mark. Without a fallback, an unset variable gives empty
// text, not an error.
std::string Substitute(std::string_view v, Config::Origin& origin) {
  if (!v.starts_with("${") || !v.ends_with("}")) return std::string(v);
  std::string_view inner = v.substr(2);
  const std::size_t bar = inner.find("||");
  const std::size_t brace = inner.find('}');
  const bool has_fallback = bar != std::string_view::npos && bar < brace;
  const std::string name(inner.substr(0, has_fallback ? bar : brace));
  origin.env = name;
  const char* env = std::getenv(name.c_str());
  if (!has_fallback) return env ? std::string(env) : std::string();
  if (env && *env) return std::string(env);
  origin.fallback = true;
  // The fallback runs to the closing brace, the last character.
  return std::string(v.substr(2 + bar + 2, v.size() - 1 - (2 + bar + 2)));
}

std::string Dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Regular files only: a FIFO would block the read for ever, a device (/dev/zero) never end it.
Error ReadFile(const std::string& path, std::string& content, Budget& budget) {
  // The 256th file is still read; the next one is refused before it is opened.
  if (++budget.files > kMaxFiles) {
    return Error("too many configuration files: more than " + std::to_string(kMaxFiles) +
                     " read, at " + path,
                 ErrorCode::kConfig);
  }
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so the type check
  // below is reached. That check uses the descriptor, so it judges the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno), ErrorCode::kConfig);
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    // The text is taken before close, which may change errno.
    const std::string why = stated ? "not a regular file" : std::strerror(errno);
    ::close(fd);
    return Error("open " + path + ": " + why, ErrorCode::kConfig);
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    budget.bytes += n;
    // Tested before the append, so content never holds more than the limit.
    if (budget.bytes > kMaxBytes) {
      ::close(fd);
      return Error("configuration too large: more than " + std::to_string(kMaxBytes >> 20) +
                       " MiB read, at " + path,
                   ErrorCode::kConfig);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Error();
}

// Declared ahead because LoadInto and ParseInto call each other.
Error ParseInto(Parsed& out, std::string_view content, const std::string& dir,
                const std::string& file, int depth, Budget& budget);

Error LoadInto(Parsed& out, const std::string& path, int depth, Budget& budget) {
  // The outermost file has depth 0 and each include adds one, so depth 32 is read and 33 fails.
  // This is what ends a file that includes itself.
  if (depth > kMaxIncludeDepth)
    return Error("include nested too deeply: " + path, ErrorCode::kConfig);
  std::string content;
  if (Error err = ReadFile(path, content, budget)) return err;
  return ParseInto(out, content, Dir(path), path, depth, budget);
}

Error ParseInto(Parsed& out, std::string_view content, const std::string& dir,
                const std::string& file, int depth, Budget& budget) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string section = "default";
  // Creates the section even if no key follows; a header below does the same, so sections() also
  // lists empty ones.
  out.sections[section];
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    const std::string_view line = Trim(content.substr(0, nl));
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Tested before the search for "=", so "[a=b]" is a header and not a key.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = Lower(line.substr(1, line.size() - 2));
      out.sections[section];
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The words are views into this string, so it has to stay alive while they are used.
      const std::string lowered = Lower(line);
      const std::vector<std::string_view> words = Words(lowered);
      if (words.size() == 2 && words[0] == "include") {
        const std::string name(StripQuotes(words[1]));
        const std::string path = name.starts_with('/') ? name : dir + "/" + name;
        // The include gets its own maps and starts in "default", whatever section is open here;
        // after it, this file goes on in its own section. In the merge the included value replaces
        // an earlier one, and a later line of this file replaces it in turn.
        Parsed included;
        if (Error err = LoadInto(included, path, depth + 1, budget)) return err;
        for (const auto& [name_of_section, keys] : included.sections) {
          Config::Section& target = out.sections[name_of_section];
          for (const auto& [k, v] : keys) {
            target[k] = v;
            out.origins[name_of_section][k] = included.origins[name_of_section][k];
          }
        }
        continue;
      }
      return Error("read the content error: \"" + std::string(line) + "\", should key = val",
                   ErrorCode::kConfig);
    }
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    // Quotes go before the substitution, so a quoted "${VAR}" is replaced too, while text from the
    // environment keeps its quotes and spaces.
    if (value.starts_with('"')) value = StripQuotes(value);
    Config::Origin origin{file, section, "", false};
    // Substitute also fills in origin, so it must run before origin is moved. A repeated key
    // overwrites both entries: the last line wins.
    out.sections[section][key] = Substitute(value, origin);
    out.origins[section][std::move(key)] = std::move(origin);
  }
  return Error();
}

}  // namespace

Error Config::Load(const std::string& path) {
  Parsed parsed;
  Budget budget;
  if (Error err = LoadInto(parsed, path, 0, budget)) return err;
  // Replaces everything from an earlier load rather than adding to it; run_mode_ is kept.
  sections_ = std::move(parsed.sections);
  origins_ = std::move(parsed.origins);
  return Error();
}

Error Config::Parse(std::string_view content, const std::string& dir) {
  Parsed parsed;
  // The text counts as one file already read, which leaves 255 for its includes.
  Budget budget{1, static_cast<int64_t>(content.size())};
  if (Error err = ParseInto(parsed, content, dir, "", 0, budget)) return err;
  sections_ = std::move(parsed.sections);
  origins_ = std::move(parsed.origins);
  return Error();
}

// The flag matters when the two look-ups differ: with "abc" in the run-mode section and "80" in
// "default", String gives "abc" and Int gives 80, so the origin is the run-mode section for false
// and "default" for true.
std::optional<Config::Origin> Config::Where(std::string_view key, bool integer) const {
  auto origin = [&](std::string_view section) -> std::optional<Origin> {
    auto s = origins_.find(Lower(section));
    if (s == origins_.end()) return std::nullopt;
    auto k = s->second.find(Lower(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
  };
  // The same choice of section as String and Int make.
  if (!run_mode_.empty()) {
    if (auto v = Get(run_mode_, key); v && (integer ? ParseInt(*v).second : !v->empty())) {
      return origin(run_mode_);
    }
  }
  return origin("default");
}

void Config::set_run_mode(std::string mode) { run_mode_ = std::move(mode); }

// A missing key gives nullopt and an empty value gives empty text; String depends on the
// difference.
std::optional<std::string> Config::Get(std::string_view section, std::string_view key) const {
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(Lower(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string Config::String(std::string_view key) const {
  if (!run_mode_.empty()) {
    if (auto v = Get(run_mode_, key); v && !v->empty()) return *v;
  }
  return Get("default", key).value_or(std::string());
}

std::pair<int64_t, bool> Config::Int(std::string_view key) const {
  if (!run_mode_.empty()) {
    if (auto v = Get(run_mode_, key)) {
      // A number out of range also counts as not converted, so "default" is tried then.
      if (auto n = ParseInt(*v); n.second) return n;
    }
  }
  auto v = Get("default", key);
  if (!v) return {0, false};
  return ParseInt(*v);
}

std::pair<int64_t, bool> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {0, false};
  // Accumulate the magnitude; the negative limit is one larger than the positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, false};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Same as magnitude * 10 + digit > limit, but cannot wrap. With the positive limit ...5807 and
    // magnitude 922337203685477580, digit 7 passes and digit 8 does not. The loop runs on after an
    // overflow, so a later non-digit still gives {0, false}.
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            false};
  }
  // The magnitude 2^63 has no positive int64_t, so it cannot be cast and negated like the others.
  if (negative)
    return {magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(magnitude),
            true};
  return {static_cast<int64_t>(magnitude), true};
}

}  // namespace platform::ini
