#include "platform/web/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/base/local_time.h"
#include "platform/text/ascii.h"
#include "platform/web/form.h"
#include "platform/web/static_files.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using RequestParser = http::request_parser<http::buffer_body>;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// An unread body up to this size is drained to keep the connection; a larger one closes it.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

// "YYYY/MM/DD hh:mm:ss.mmm" of now in local time. The fields change once a second: each thread
// keeps the last second's text, valid while the zone stays the one tzset() last set.
void AppendStamp(std::string& out) {
  std::timespec ts{};
  std::timespec_get(&ts, TIME_UTC);
  struct Cached {
    std::time_t sec = -1;
    long zone = 0;
    const char* name = nullptr;
    int dst = 0;
    char text[20];
  };
  thread_local Cached c;
  auto put = [](char* end, long v, int width) {
    for (int i = 0; i < width; ++i, v /= 10) *--end = static_cast<char>('0' + v % 10);
  };
  if (c.sec != ts.tv_sec || c.zone != ::timezone || c.name != ::tzname[0] || c.dst != ::daylight) {
    const std::tm tm = LocalTm(ts.tv_sec);
    std::memcpy(c.text, "0000/00/00 00:00:00.", 20);
    put(c.text + 4, std::clamp(tm.tm_year + 1900, 0, 9999), 4);
    put(c.text + 7, tm.tm_mon + 1, 2);
    put(c.text + 10, tm.tm_mday, 2);
    put(c.text + 13, tm.tm_hour, 2);
    put(c.text + 16, tm.tm_min, 2);
    put(c.text + 19, tm.tm_sec, 2);
    c.sec = ts.tv_sec;
    c.zone = ::timezone;
    c.name = ::tzname[0];
    c.dst = ::daylight;
  }
  char ms[3];
  put(ms + 3, ts.tv_nsec / 1000000, 3);
  out.append(c.text, 20);
  out.append(ms, 3);
}

// One whole line on standard output, with one write(2) and no lock: the kernel writes each
// line whole (a pipe takes up to PIPE_BUF at once, a file serialises writes), so lines of
// concurrent connections never interleave and no connection waits for another's line.
// Everything else on standard output is flushed as written, so the order stays the order of
// the calls.
template <class... Parts>
void PrintLine(std::string_view level, const Parts&... parts) {
  thread_local std::string line;
  line.clear();
  AppendStamp(line);
  line.push_back(' ');
  line.append(level);
  line.push_back(' ');
  (line.append(parts), ...);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard output gone: the line is lost, serving goes on
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

using platform::text::EqualFold;

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Splits "<host>:<port>", "[v6]:<port>", "<host>" or "" (no port: 80).
Error ParseListen(const std::string& addr, std::string& host, std::uint16_t& port) {
  std::string port_text;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string::npos) return Error("address " + addr + ": missing ']'");
    host = addr.substr(1, close - 1);
    std::string rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("address " + addr + ": unexpected text after ']'");
      port_text = rest.substr(1);
    }
  } else {
    std::size_t colons = std::count(addr.begin(), addr.end(), ':');
    if (colons > 1) return Error("address " + addr + ": too many colons in address");
    std::size_t colon = addr.find(':');
    host = addr.substr(0, colon);
    if (colon != std::string::npos) port_text = addr.substr(colon + 1);
  }
  if (port_text.empty()) {
    port = 80;
    return {};
  }
  unsigned long value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error("address " + addr + ": invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return Error("address " + addr + ": invalid port");
  }
  port = static_cast<std::uint16_t>(value);
  return {};
}

std::string JoinListenAddress(const Settings& s) {
  return s.port != 0 ? s.listen_address + ":" + std::to_string(s.port) : s.listen_address;
}

struct Route {
  std::string path;
  ControllerFactory factory;
  std::vector<std::string> methods;
};

enum class BodyRead { kOk, kTooLarge, kStopped, kBroken };

// The reading side of a connection for Beast's reads. While a request is being read, a read
// that sees no byte for the idle limit fails with timed_out; before the first byte of a request
// (an idle keep-alive connection) it waits without limit.
class IdleLimitedReader {
 public:
  IdleLimitedReader(tcp::socket& sock, std::chrono::milliseconds limit)
      : sock_(sock), limit_(limit) {}

  // The next read waits for a request's first byte, without limit.
  void AwaitRequest() { in_request_ = false; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (in_request_ && limit_.count() > 0) {
      pollfd p{sock_.native_handle(), POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(limit_.count(), INT32_MAX)));
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
    std::size_t n = sock_.read_some(buffers, ec);
    if (n > 0) in_request_ = true;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& sock_;
  std::chrono::milliseconds limit_;
  bool in_request_ = false;
};

// Unsupported HTTP versions and malformed ones are both bad_version to Beast's parser: a
// request line ending in a well-formed "HTTP/d.d" (say HTTP/2.0 or HTTP/1.2) gets 505, else 400.
bool NamesOtherHttpVersion(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.data().size());
  std::size_t eol = data.find('\n');
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line[line.size() - 9] == ' ' && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' &&
         digit(v[7]);
}

}  // namespace

struct Server::State {
  Settings settings;
  std::vector<Route> routes;

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint bound;

  mutable std::mutex mu;  // guards port and the wake-up of WaitListening
  mutable std::condition_variable cv;
  std::uint16_t port = 0;
  bool finished = false;
  std::atomic<bool> stopping{false};

  // What the checks before routing decided about one request.
  struct Verdict {
    bool decided = false;  // res holds the answer: no route runs
    bool close = false;    // the connection ends after the answer
    StaticResult file;     // a static file to send
  };

  Error Bind();
  void ServeConnection(tcp::socket sock);
  bool ServeOne(tcp::socket& sock, IdleLimitedReader& in, beast::flat_buffer& buf,
                RequestParser& parser, const std::string& remote);
  // The path and method, and for GET/HEAD the static files. True when that decided the answer.
  bool CheckRequest(const std::optional<std::string>& decoded, Request& req, Response& res,
                    Verdict& v) const;
  // Reads and checks a form or multipart body (100 Continue first when asked). False when the
  // connection is lost.
  bool CheckFormBody(tcp::socket& sock, IdleLimitedReader& in, beast::flat_buffer& buf,
                     RequestParser& parser, const Request& req, Response& res, Verdict& v) const;
  // Runs the route's controller into res; false (with a 404 or 405 in res) when none matches.
  bool RouteRequest(const Request& req, Response& res) const;
};

namespace {

// Reads the rest of the body in pieces; sink may stop early by returning false.
template <class Sink>
BodyRead ReadBody(IdleLimitedReader& in, beast::flat_buffer& buf, RequestParser& parser,
                  std::uint64_t limit, Sink&& sink) {
  char chunk[64 * 1024];
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    beast::error_code ec;
    http::read(in, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return BodyRead::kBroken;
    std::size_t n = sizeof chunk - parser.get().body().size;
    total += n;
    if (total > limit) return BodyRead::kTooLarge;
    if (!sink(std::string_view(chunk, n))) return BodyRead::kStopped;
  }
  return BodyRead::kOk;
}

bool Expects100(const Request& req) {
  if (req.protocol != "HTTP/1.1") return false;
  for (const Header& h : req.headers) {
    if (EqualFold(h.first, "Expect") && EqualFold(h.second, "100-continue")) return true;
  }
  return false;
}

std::string FirstHeader(const Request& req, std::string_view name) {
  for (const Header& h : req.headers) {
    if (EqualFold(h.first, name)) return h.second;
  }
  return "";
}

template <class Body>
void CopyHeaders(const Response& res, http::response<Body>& out) {
  for (const Header& h : res.headers) out.insert(h.first, h.second);
}

}  // namespace

Error Server::State::Bind() {
  std::string host;
  std::uint16_t port_number = 0;
  std::string addr = JoinListenAddress(settings);
  if (Error e = ParseListen(addr, host, port_number)) return e;
  if (settings.test_ephemeral_port) port_number = 0;

  auto acc = std::make_unique<tcp::acceptor>(io);
  beast::error_code ec;
  auto try_bind = [&](const tcp::endpoint& ep, bool dual_stack) {
    ec = {};
    if (acc->is_open()) acc->close(ec);
    acc->open(ep.protocol(), ec);
    if (ec) return false;
    if (dual_stack) acc->set_option(asio::ip::v6_only(false), ec);
    if (ec) return false;
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (ec) return false;
    acc->listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };

  bool ok = false;
  if (host.empty()) {
    // One dual-stack socket; IPv4 alone when the machine has no IPv6.
    ok = try_bind(tcp::endpoint(asio::ip::address_v6::any(), port_number), true);
    if (!ok && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
      ok = try_bind(tcp::endpoint(asio::ip::address_v4::any(), port_number), false);
    }
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port_number),
                                    tcp::resolver::passive | tcp::resolver::address_configured, ec);
    if (ec) return Error("listen tcp " + addr + ": " + ec.message());
    for (const auto& r : results) {
      if ((ok = try_bind(r.endpoint(), false))) break;
    }
  }
  if (!ok) return Error("listen tcp " + addr + ": " + ec.message());
  bound = acc->local_endpoint(ec);
  acceptor = std::move(acc);
  {
    std::lock_guard<std::mutex> lock(mu);
    port = bound.port();
  }
  cv.notify_all();
  return {};
}

void Server::State::ServeConnection(tcp::socket sock) {
  beast::error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : EndpointText(peer);
  beast::flat_buffer buf;
  IdleLimitedReader in(sock, settings.read_idle_timeout);
  for (;;) {
    // Bytes already buffered are a request begun (pipelined): the limit applies at once.
    if (buf.size() == 0) in.AwaitRequest();
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // Bodies are bounded by the form checks, not here (boost::none misbehaves in 1.74).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(in, buf, parser, ec);
    if (ec) {
      // A stalled client is closed without an answer, like one that went away.
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::timed_out) {
        break;
      }
      int status = ec == http::error::header_limit                                ? 431
                   : ec == http::error::bad_version && NamesOtherHttpVersion(buf) ? 505
                                                                                  : 400;
      std::string reason(ReasonPhrase(status));
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                           "close\r\n\r\n" +
                           std::to_string(status) + " " + reason;
      asio::write(sock, asio::buffer(answer), ec);
      break;
    }
    if (!ServeOne(sock, in, buf, parser, remote)) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

namespace {

Request RequestFromHead(const http::request<http::buffer_body>& head, const std::string& remote) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.protocol =
      "HTTP/" + std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10);
  for (const auto& f : head) req.headers.emplace_back(f.name_string(), f.value());
  req.remote = remote;
  return req;
}

// A body nobody read: a small one is drained to keep the connection. True when it must end.
bool DrainUnreadBody(IdleLimitedReader& in, beast::flat_buffer& buf, RequestParser& parser,
                     const Request& req) {
  if (parser.is_done()) return false;
  auto length = parser.content_length();
  bool small = !length || *length <= kDrainLimit;
  return Expects100(req) || !small || ReadBody(in, buf, parser, kDrainLimit, [](std::string_view) {
                                        return true;
                                      }) != BodyRead::kOk;
}

// The dev-mode access line "| remote | status | 1.234ms | match | METHOD path".
void PrintAccessLine(const std::string& remote, int status_code,
                     std::chrono::steady_clock::time_point started, bool matched,
                     const std::string& method, std::string_view raw_path) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
  // "%.3fms" of micros / 1000, written as its digits.
  char dur[32];
  auto whole = std::to_chars(dur, dur + 20, micros / 1000);
  char* d = whole.ptr;
  const long long frac = micros % 1000;
  *d++ = '.';
  *d++ = static_cast<char>('0' + frac / 100);
  *d++ = static_cast<char>('0' + frac / 10 % 10);
  *d++ = static_cast<char>('0' + frac % 10);
  *d++ = 'm';
  *d++ = 's';
  char status[16];
  auto st = std::to_chars(status, status + sizeof status, status_code);
  PrintLine("[D]", "| ", remote, " | ", std::string_view(status, st.ptr - status), " | ",
            std::string_view(dur, d - dur), " | ", std::string_view(matched ? "match" : "nomatch"),
            " | ", method, " ", raw_path);
}

// Writes the answer: the static file (headers only for HEAD) or res. False on a write error.
bool WriteAnswer(tcp::socket& sock, unsigned version, Response& res, bool is_head,
                 http::file_body::value_type* file_data, bool keep_alive) {
  beast::error_code ec;
  if (file_data && is_head) {
    http::response<http::empty_body> out{http::status::ok, version};
    CopyHeaders(res, out);
    out.content_length(file_data->size());
    out.keep_alive(keep_alive);
    http::write(sock, out, ec);
  } else if (file_data) {
    http::response<http::file_body> out{http::status::ok, version};
    CopyHeaders(res, out);
    out.body() = std::move(*file_data);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    http::write(sock, out, ec);
  } else {
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    CopyHeaders(res, out);
    std::size_t size = res.body.size();
    if (!is_head) out.body() = std::move(res.body);
    out.content_length(size);
    out.keep_alive(keep_alive);
    http::write(sock, out, ec);
  }
  return !ec;
}

}  // namespace

bool Server::State::CheckRequest(const std::optional<std::string>& decoded, Request& req,
                                 Response& res, Verdict& v) const {
  // Only HTTP/1.0 and 1.1 get here: the parser refuses other versions (505, see above).
  if (!decoded) {
    HtmlError(res, 400);
    v.decided = v.close = true;
    return true;
  }
  if (!IsKnownMethod(req.method)) {
    HtmlError(res, 405);
    v.decided = true;
    return true;
  }
  req.path = !decoded->empty() && decoded->front() == '/' ? CleanPath(*decoded) : *decoded;
  if (req.method == "GET" || req.method == "HEAD") {
    v.file = FindStatic(settings.work_dir, req.path, decoded->size() > 1 && decoded->back() == '/');
    if (v.file.kind == StaticResult::kForbidden) {
      HtmlError(res, 403);
      v.decided = true;
    } else if (v.file.kind == StaticResult::kFile) {
      v.decided = true;
    }
  }
  return v.decided;
}

bool Server::State::CheckFormBody(tcp::socket& sock, IdleLimitedReader& in, beast::flat_buffer& buf,
                                  RequestParser& parser, const Request& req, Response& res,
                                  Verdict& v) const {
  std::string type = FirstHeader(req, "Content-Type");
  bool form = IsUrlEncodedType(type);
  bool multipart = !form && IsMultipartType(type);
  if (!form && !multipart) return true;
  std::uint64_t limit = form ? kMaxUrlEncodedBody : kMaxMultipartBody;
  auto length = parser.content_length();
  BodyRead read = BodyRead::kTooLarge;
  bool valid = false;
  if (!length || *length <= limit) {
    if (Expects100(req)) {
      beast::error_code ec;
      asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return false;
    }
    if (form) {
      std::string body;
      body.reserve(length ? static_cast<std::size_t>(*length) : 0);
      read = ReadBody(in, buf, parser, limit, [&](std::string_view d) {
        body.append(d);
        return true;
      });
      valid = read == BodyRead::kOk && ValidUrlEncoded(body);
    } else {
      MultipartChecker checker(MultipartBoundary(type));
      read = ReadBody(in, buf, parser, limit, [&](std::string_view d) {
        checker.Feed(d);
        return !checker.failed();
      });
      valid = read == BodyRead::kOk && checker.Finish();
    }
  }
  if (read == BodyRead::kBroken) return false;
  if (read == BodyRead::kTooLarge) {
    HtmlError(res, 413);
    v.decided = v.close = true;
  } else if (!valid) {
    HtmlError(res, 500);
    v.decided = true;
    v.close = read != BodyRead::kOk;
  }
  return true;
}

bool Server::State::RouteRequest(const Request& req, Response& res) const {
  auto route = std::find_if(routes.begin(), routes.end(),
                            [&](const Route& r) { return r.path == req.path; });
  if (route == routes.end()) {
    HtmlError(res, 404);
    return false;
  }
  if (std::find(route->methods.begin(), route->methods.end(), req.method) == route->methods.end()) {
    HtmlError(res, 405);
    return false;
  }
  try {
    std::unique_ptr<Controller> c = route->factory();
    Dispatch(*c, req, res);
  } catch (...) {
    // A failing handler answers 500; the server keeps serving.
    res = Response();
    HtmlError(res, 500);
  }
  return true;
}

// Answers one request whose header has been read: check it, read and check a form body, route
// it, drain what nobody read, write the answer. False when the connection must end.
bool Server::State::ServeOne(tcp::socket& sock, IdleLimitedReader& in, beast::flat_buffer& buf,
                             RequestParser& parser, const std::string& remote) {
  auto started = std::chrono::steady_clock::now();
  const auto& head = parser.get();
  Request req = RequestFromHead(head, remote);
  const bool asks_keep_alive = head.keep_alive();
  const bool is_head = req.method == "HEAD";

  Response res;
  Verdict v;
  std::string_view raw_path = TargetPath(req.target);
  if (!CheckRequest(DecodePath(raw_path), req, res, v) && req.method != "GET" && !is_head) {
    if (!CheckFormBody(sock, in, buf, parser, req, res, v)) return false;
  }
  const bool matched = !v.decided && RouteRequest(req, res);

  if (!v.close && DrainUnreadBody(in, buf, parser, req)) v.close = true;
  const bool keep_alive = asks_keep_alive && !v.close;

  http::file_body::value_type file_data;
  if (v.file.kind == StaticResult::kFile) {
    beast::error_code ec;
    file_data.open(v.file.file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      HtmlError(res, 403);
      v.file.kind = StaticResult::kNone;
    } else {
      res.Set("Content-Type", std::string(ContentTypeFor(v.file.file)));
    }
  }
  if (settings.run_mode == "dev") {
    res.Set("Server", settings.server_name);
    // Logged before the write, so a client holding the answer can rely on the line.
    PrintAccessLine(remote, res.status, started, matched, req.method, raw_path);
  }
  const bool sent =
      WriteAnswer(sock, head.version(), res, is_head,
                  v.file.kind == StaticResult::kFile ? &file_data : nullptr, keep_alive);
  return sent && keep_alive;
}

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { Stop(); }

Settings& Server::settings() { return state_->settings; }

void Server::Handle(std::string path, ControllerFactory factory, std::vector<std::string> methods) {
  state_->routes.push_back({std::move(path), std::move(factory), std::move(methods)});
}

std::string Server::ListenAddress() const { return JoinListenAddress(state_->settings); }

void Server::Run() {
  State& st = *state_;
  std::string addr = ListenAddress();
  PrintLine("[I]", "HTTP server listening on ", addr.empty() ? std::string(":80") : addr);
  if (Error e = st.Bind()) {
    PrintLine("[C]", "HTTP server stopped: ", e.message());
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard<std::mutex> lock(st.mu);
    st.finished = true;
    st.cv.notify_all();
    return;
  }
  unsigned backoff_ms = 0;
  while (!st.stopping) {
    tcp::socket sock(st.io);
    beast::error_code ec;
    st.acceptor->accept(sock, ec);
    if (st.stopping) break;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on accepting.
      backoff_ms = std::min(backoff_ms ? backoff_ms * 2 : 5u, 1000u);
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      continue;
    }
    backoff_ms = 0;
    try {
      std::thread([st = state_, s = std::move(sock)]() mutable {
        st->ServeConnection(std::move(s));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection is dropped, the server goes on.
    }
  }
  beast::error_code ec;
  st.acceptor->close(ec);
  std::lock_guard<std::mutex> lock(st.mu);
  st.finished = true;
  st.cv.notify_all();
}

uint16_t Server::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return state_->port != 0 || state_->finished; });
  return state_->finished ? 0 : state_->port;
}

void Server::Stop() {
  State& st = *state_;
  std::uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.finished || st.port == 0) return;
    port = st.port;
  }
  st.stopping = true;
  // A blocking accept only returns for a connection: make one.
  asio::io_context io;
  std::vector<tcp::endpoint> targets;
  if (st.bound.address().is_unspecified()) {
    targets = {tcp::endpoint(asio::ip::address_v4::loopback(), port),
               tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  } else {
    targets = {st.bound};
  }
  for (const auto& ep : targets) {
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(ep, ec);
    if (!ec) break;
  }
  std::unique_lock<std::mutex> lock(st.mu);
  st.cv.wait_for(lock, std::chrono::seconds(5), [&] { return st.finished; });
}

}  // namespace platform::web
