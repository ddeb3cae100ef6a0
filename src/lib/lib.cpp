/*
 * Turns single values into text, cuts strings to a length, and builds names of the form
 * fee-alert/package.function from a source path and a function signature. FuncName turns null
 * pointers into empty text and hands over to FuncNameOf, which joins what BareFunctionName keeps
 * of the signature to what PackagePath keeps of the path. An empty path or signature gives an
 * empty name.
 */
#include "lib/lib.h"

#include <cmath>

#include "platform/text/float_digits.h"
#include "platform/text/utf8.h"

namespace lib {

std::string To_string() { return std::string(); }
std::string To_string(std::string_view v) { return std::string(v); }
std::string To_string(const std::string& v) { return v; }
// Building a std::string from a null pointer is undefined, so null gives empty text; a literal
// nullptr picks the overload that gives "null".
std::string To_string(const char* v) { return v ? std::string(v) : std::string(); }
std::string To_string(const platform::text::Bytes& v) { return v.data; }
std::string To_string(std::nullptr_t) { return "null"; }
std::string To_string(bool v) { return v ? "true" : "false"; }
std::string To_string(float v) { return To_string(static_cast<double>(v)); }

std::string To_string(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  std::string out;
  platform::text::AppendPlainForm(out, platform::text::Shortest(v));
  return out;
}

namespace {

// Index of the "(" opening the parameter list: the first one outside template arguments,
// stepping over the name "operator()".
std::size_t ParameterListStart(std::string_view sig) {
  int angle = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (sig.substr(0, i).ends_with("operator")) {
      // operator<, operator<<, operator->, operator() are names, not brackets.
      if (c == '(' && i + 1 < sig.size() && sig[i + 1] == ')') {
        // Stops on the closing parenthesis and the loop's own step passes it, so in
        // operator()(int) the second "(" is the one returned.
        ++i;
        continue;
      }
      while (i < sig.size() && (sig[i] == '<' || sig[i] == '>' || sig[i] == '-')) ++i;
      if (i >= sig.size()) break;
      if (sig[i] == '(' && angle == 0) return i;
      continue;
    }
    if (c == '<') ++angle;
    // A ">" with nothing open is ignored: the end of operator<=> would otherwise take the count to
    // -1 and hide the parameter list.
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) return i;
  }
  return std::string_view::npos;
}

std::string_view BareFunctionName(std::string_view sig) {
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // Without a parameter list the index is npos and min keeps the whole text, so a plain name
  // passes through.
  std::string_view head = sig.substr(0, std::min(ParameterListStart(sig), sig.size()));
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  // Template arguments of the function itself: f<int> is f.
  if (head.ends_with('>') && !head.ends_with("operator>") && !head.ends_with("operator->")) {
    // Walks back to the "<" that balances the last ">", so f<g<int>> becomes f, not f<g.
    int depth = 0;
    for (std::size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++depth;
      if (head[i] == '<' && --depth == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  const std::size_t cut = head.find_last_of(" :*&");
  return cut == std::string_view::npos ? head : head.substr(cut + 1);
}

// file must not be empty, since front() is unchecked; FuncNameOf returns earlier in that case. The
// slash required after root keeps /a/proj from matching /a/proj2/x.cpp.
std::string_view PackagePath(std::string_view file, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view rel;
  if (file.front() != '/') {
    rel = file;  // relative to the project already (a mapped or relative compile)
  } else if (!root.empty() && file.size() > root.size() && file.starts_with(root) &&
             file[root.size()] == '/') {
    rel = file.substr(root.size() + 1);
  } else {
    // Outside the project: the directory's own name.
    std::string_view dir = file.substr(0, file.rfind('/'));
    return dir.substr(dir.rfind('/') + 1);
  }
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = rel.substr(0, slash);
  if (dir == "src") return {};
  if (dir.starts_with("src/")) return dir.substr(4);
  // Outside src/ (tests, tools): the directory's own name.
  return dir.substr(dir.rfind('/') + 1);
}

}  // namespace

std::string FuncNameOf(std::string_view file, std::string_view function) {
  return FuncNameOf(file, function, FEE_SOURCE_ROOT);
}

std::string FuncNameOf(std::string_view file, std::string_view function,
                       std::string_view source_root) {
  if (file.empty() || function.empty()) return std::string();
  std::string_view name = BareFunctionName(function);
  if (name.empty()) return std::string();
  std::string out = "fee-alert";
  std::string_view package = PackagePath(file, source_root);
  // src/a/b/c.cpp gives fee-alert/a/b.f, while src/c.cpp has no package and gives fee-alert.f.
  if (!package.empty()) {
    out.push_back('/');
    out.append(package);
  }
  out.push_back('.');
  out.append(name);
  return out;
}

std::string FuncName(const char* file, const char* function) {
  return FuncNameOf(file ? file : "", function ? function : "");
}

std::string Limit_len(std::string_view str, int64_t lenx) {
  // A negative limit counts as 0; cast directly, it would wrap to a huge size.
  return platform::text::LimitChars(str, lenx < 0 ? 0 : static_cast<std::size_t>(lenx));
}

}  // namespace lib
