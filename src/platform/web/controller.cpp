/*
 * Supplies the default behaviour of controllers and the helpers that fill a Response. Dispatch
 * picks a handler from the request's method, and a handler not overridden answers 405, except
 * Trace, which echoes the request. Both error helpers overwrite status, body and content type but
 * keep unrelated headers already set. Header names are matched without regard to case, while
 * method names must match exactly.
 */
#include "platform/web/controller.h"

#include <algorithm>
#include <cctype>

#include "platform/text/ascii.h"

namespace platform::web {
namespace {

using platform::text::EqualFold;

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 127 may have.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// This plain-text 405 comes from a controller that was reached but lacks the handler; the server's
// own method checks answer 405 through HtmlError instead.
void MethodNotAllowed(Response& res) { PlainError(res, 405, "Method Not Allowed"); }

}  // namespace

void Response::Set(std::string_view name, std::string value) {
  // Erasing precedes the copy of name, so name must not point into this response's headers. The
  // new entry goes to the end, whatever position the old one had.
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.first, name)) return h.second;
  }
  return "";
}

void Controller::Get(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Post(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Put(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Delete(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Patch(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Options(const Request&, Response& res) { MethodNotAllowed(res); }
// The body is filled for HEAD too: AppendAnswer omits its bytes but still reports its length, here
// 19 with the newline.
void Controller::Head(const Request&, Response& res) { MethodNotAllowed(res); }
void Controller::Other(const Request&, Response& res) { MethodNotAllowed(res); }

void Controller::Trace(const Request& req, Response& res) {
  res.status = 200;
  res.Set("Content-Type", "message/http");
  res.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  res.body = TraceBody(req);
}

const std::vector<std::string>& KnownMethods() {
  // Built once, on the first call, and thread-safe as a local static, so the returned reference
  // stays valid for later callers. A name added here reaches Other until Dispatch gets a branch
  // for it.
  static const std::vector<std::string> kMethods = {
      "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
      "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};
  return kMethods;
}

bool IsKnownMethod(std::string_view method) {
  const auto& m = KnownMethods();
  return std::find(m.begin(), m.end(), method) != m.end();
}

// The comparison is case-sensitive, so "get" would land in Other, as CONNECT and LOCK do.
void Dispatch(Controller& c, const Request& req, Response& res) {
  const std::string& m = req.method;
  if (m == "GET") return c.Get(req, res);
  if (m == "POST") return c.Post(req, res);
  if (m == "PUT") return c.Put(req, res);
  if (m == "DELETE") return c.Delete(req, res);
  if (m == "PATCH") return c.Patch(req, res);
  if (m == "OPTIONS") return c.Options(req, res);
  if (m == "HEAD") return c.Head(req, res);
  if (m == "TRACE") return c.Trace(req, res);
  c.Other(req, res);
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body += '\n';
}

void HtmlError(Response& res, int status) {
  // The phrase goes into the markup unescaped, which works because ReasonPhrase returns only fixed
  // text without markup characters. For 404 the title is "Not Found" and the heading "404 Not
  // Found".
  std::string reason(ReasonPhrase(status));
  std::string code = std::to_string(status);
  res.status = status;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + reason +
             "</title>\n</head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n</body>\n</html>\n";
}

// The views refer to string literals and so never expire. A status without a case, such as 418,
// reads "Unknown", in HtmlError's pages as well.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // The whole name is checked before any letter changes, so a name with a space in it comes back
  // untouched rather than half converted.
  for (char c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A letter is raised at the start and after each hyphen: "x--id" becomes "X--Id".
    upper = c == '-';
  }
  return out;
}

std::string TraceBody(const Request& req) {
  // Values of one name are grouped, in the order the names first appeared.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const Header& h : req.headers) {
    std::string name = CanonicalHeaderName(h.first);
    // Compared after canonicalising, so "host" and "HOST" are skipped too.
    if (name == "Host") continue;
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) {
      // Later spellings join the first entry: "accept: a" followed by "ACCEPT: b" comes out as
      // "Accept: [a b]".
      grouped.emplace_back(std::move(name), std::vector<std::string>{h.second});
    } else {
      it->second.push_back(h.second);
    }
  }
  std::string out = "\r\nTRACE " + req.target + " " + req.protocol;
  for (const auto& [name, values] : grouped) {
    out += "\r\n" + name + ": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  out += "\r\n";
  return out;
}

}  // namespace platform::web
