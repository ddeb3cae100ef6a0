#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::web {

using Header = std::pair<std::string, std::string>;

// One request as the handlers see it. The body is never kept: the server inspects it for the
// form checks and discards it.
struct Request {
  std::string method;           // exactly as sent (method names are case-sensitive)
  std::string target;           // exactly as sent
  std::string path;             // percent-decoded and normalised
  std::string protocol;         // "HTTP/1.1" or "HTTP/1.0"
  std::vector<Header> headers;  // in the order sent
  std::string remote;           // client address
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void Set(std::string_view name, std::string value);
  // The first value of that header, or "".
  std::string Get(std::string_view name) const;
};

// Base of every controller. Each handler of the base gives the layer's default answer; a
// controller overrides only the methods it serves.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Get(const Request& req, Response& res);
  virtual void Post(const Request& req, Response& res);
  virtual void Put(const Request& req, Response& res);
  virtual void Delete(const Request& req, Response& res);
  virtual void Patch(const Request& req, Response& res);
  virtual void Options(const Request& req, Response& res);
  virtual void Head(const Request& req, Response& res);
  virtual void Trace(const Request& req, Response& res);
  // CONNECT and the WebDAV methods: answered like the others rather than failing the request.
  virtual void Other(const Request& req, Response& res);
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;

// The sixteen method names the layer accepts, upper case.
const std::vector<std::string>& KnownMethods();
bool IsKnownMethod(std::string_view method);

// Calls the handler for req.method, which must be one of KnownMethods().
void Dispatch(Controller& c, const Request& req, Response& res);

// "<text>\n" as text/plain with nosniff: the plain error answer.
void PlainError(Response& res, int status, std::string_view text);
// An HTML page titled with the standard reason phrase of the status.
void HtmlError(Response& res, int status);
std::string_view ReasonPhrase(int status);

// "x-a" -> "X-A", "content-TYPE" -> "Content-Type"; names with characters outside the token
// set are left as sent.
std::string CanonicalHeaderName(std::string_view name);
// The TRACE echo: "\r\nTRACE <target> <protocol>", one "\r\n<Name>: [v1 v2]" per header name
// (Host excluded, as it is not a header once parsed), then "\r\n".
std::string TraceBody(const Request& req);

}  // namespace platform::web
