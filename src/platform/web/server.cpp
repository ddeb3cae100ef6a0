#include "platform/web/server.h"

// Boost 1.74 sees clang's coroutines only through the old coroutines TS and libc++; clang with
// libstdc++ has the standard ones (scripts/thread-safety-check compiles this file with clang).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/local_time.h"
#include "platform/base/mutex.h"
#include "platform/text/ascii.h"
#include "platform/web/answer.h"
#include "platform/web/form.h"
#include "platform/web/static_files.h"

namespace platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using RequestParser = http::request_parser<http::buffer_body>;
// Everything runs on io_context executors: the concrete type spares the type-erased executor's
// copies and indirect calls on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kUseAwaitable;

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

// Writes all of data to standard output. The kernel writes each call whole (a pipe takes up to
// PIPE_BUF at once, a file serialises writes), so lines of concurrent writers never interleave.
void WriteOut(const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard output gone: the line is lost, serving goes on
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Appends "<stamp> <level> <parts...>\n" to out.
template <class... Parts>
void AppendLine(std::string& out, std::string_view level, const Parts&... parts) {
  AppendStamp(out);
  out.push_back(' ');
  out.append(level);
  out.push_back(' ');
  (out.append(parts), ...);
  out.push_back('\n');
}

// One whole line on standard output with one write(2) and no lock. Everything else on standard
// output is flushed as written, so the order stays the order of the calls.
template <class... Parts>
void PrintLine(std::string_view level, const Parts&... parts) {
  std::string line;
  AppendLine(line, level, parts...);
  WriteOut(line.data(), line.size());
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

// How a coroutine waits for an operation: the error comes back as a value, never as an
// exception (a closed or reset connection is ordinary here).
inline auto Await(beast::error_code& ec) { return asio::redirect_error(kUseAwaitable, ec); }

// The reading side of a connection for Beast's reads. While a request is being read, a read
// that sees no byte for the idle limit fails with timed_out; before the first byte of a request
// (an idle keep-alive connection) it waits without limit. A request that arrives in one piece
// costs no timer operation: its one read is the one before its first byte.
class IdleLimitedStream {
 public:
  using executor_type = Executor;

  IdleLimitedStream(Socket& sock, std::chrono::milliseconds limit) : sock_(sock), limit_(limit) {}
  ~IdleLimitedStream() {
    if (idle_) {
      idle_->sock = nullptr;
      idle_->timer.cancel();
    }
  }
  IdleLimitedStream(const IdleLimitedStream&) = delete;
  IdleLimitedStream& operator=(const IdleLimitedStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }

  // The next read waits for a request's first byte, without limit.
  void AwaitRequest() { in_request_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { this->Start(b, std::move(handler)); }, token,
        buffers);
  }

 private:
  // Shared with the timer's handler, which may run after the connection is gone.
  struct Idle {
    explicit Idle(Socket& s) : timer(s.get_executor()), sock(&s) {}
    Timer timer;
    Socket* sock;       // null once the connection is gone
    unsigned read = 0;  // the read the timer is armed for
    bool expired = false;
  };

  template <class Buffers, class Handler>
  void Start(const Buffers& buffers, Handler handler) {
    const bool limited = in_request_ && limit_.count() > 0;
    if (limited) {
      if (!idle_) idle_ = std::make_shared<Idle>(sock_);
      const unsigned read = ++idle_->read;
      idle_->expired = false;
      idle_->timer.expires_after(limit_);
      idle_->timer.async_wait([idle = idle_, read](beast::error_code ec) {
        if (ec || idle->read != read || idle->sock == nullptr) return;
        idle->expired = true;
        idle->sock->cancel(ec);
      });
    }
    sock_.async_read_some(buffers, [this, limited, h = std::move(handler)](beast::error_code ec,
                                                                           std::size_t n) mutable {
      if (limited) {
        ++idle_->read;  // a late expiry of this read's timer does nothing
        idle_->timer.cancel();
        if (ec && idle_->expired) ec = asio::error::timed_out;
      }
      if (n > 0) in_request_ = true;
      std::move(h)(ec, n);
    });
  }

  Socket& sock_;
  std::chrono::milliseconds limit_;
  bool in_request_ = false;
  std::shared_ptr<Idle> idle_;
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

// Transfer-Encoding absent, or one field whose value is the single coding "chunked" (names are
// case-insensitive) in an HTTP/1.1 request. HTTP/1.0 has no transfer codings: a peer of that
// version would frame the body otherwise (RFC 9112, 6.1).
bool ChunkedOrNoTransferCoding(const RequestParser::value_type& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (head.version() < 11 || std::next(first) != last) return false;
  const auto v = first->value();
  return EqualFold(platform::text::Trim(std::string_view(v.data(), v.size())), "chunked");
}

// A request that cannot be served on this connection: the status, then the connection ends.
Task<void> WriteRefusal(Socket& sock, int status) {
  const std::string reason(ReasonPhrase(status));
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                             "close\r\n\r\n" +
                             std::to_string(status) + " " + reason;
  beast::error_code ec;
  co_await asio::async_write(sock, asio::buffer(answer), Await(ec));
}

// Runs fn on one of the handler threads and resumes the calling coroutine on its loop
// afterwards, so that a handler that waits holds up its own connection only. The threads are a
// fixed few: a flood of requests queues for them instead of starting a thread each. Without
// them (none could be started) fn runs in place.
template <class Fn>
Task<void> OnHandlerThread(asio::thread_pool* pool, Fn fn) {
  if (pool == nullptr) {
    fn();
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      [&fn, ex, pool](auto handler) {
        // The loop must not run out of work while the handler runs.
        const auto back = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(*pool, [&fn, back, resume] {
          fn();
          asio::post(back, [resume] { std::move (*resume)(); });
        });
      },
      kUseAwaitable);
}

}  // namespace

// One event loop and the thread that runs it. A connection is handed to one loop and lives on
// it alone. Other threads only post to io; everything else here is touched on the loop's thread
// (work also by Run() before any connection exists).
class Loop {
 public:
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::list<Socket*> open;  // this loop's connections

  // Access lines go out in batches: the requests that one wake-up of the loop answers share one
  // write(2) of their lines, and each answer waits until the write holding its line is done, so
  // a client holding an answer can rely on its line. A write stays within PIPE_BUF, which a pipe
  // takes whole: lines of different loops never interleave.
  //
  // Adds a line to the batch; true when the caller must co_await LinesOut() before answering
  // (false: the line is already out).
  bool AddLine(std::string_view line) {
    if (lines_.size() + line.size() > PIPE_BUF) {
      WriteOut(lines_.data(), lines_.size());  // the waiting callers' lines are out
      lines_.clear();
      if (line.size() > PIPE_BUF) {
        WriteOut(line.data(), line.size());
        return false;
      }
    }
    lines_.append(line);
    return true;
  }
  // Resumes the caller once the batch holding its line is written.
  auto LinesOut() {
    return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
        [this](auto handler) {
          waiting_.push_back(std::move(handler));
          if (!flush_posted_) {
            flush_posted_ = true;
            // Runs after the handlers already due: the rest of this wake-up's requests.
            asio::post(io, [this] { Flush(); });
          }
        },
        kUseAwaitable);
  }

 private:
  // What resumes a coroutine that waits in LinesOut().
  using Waiter = asio::async_result<asio::use_awaitable_t<Executor>, void()>::handler_type;

  void Flush() {
    flush_posted_ = false;
    WriteOut(lines_.data(), lines_.size());
    lines_.clear();
    if (lines_.capacity() > 64 * 1024) std::string().swap(lines_);
    ready_.swap(waiting_);
    for (Waiter& w : ready_) std::move(w)();  // may add to waiting_ again
    ready_.clear();
  }

  std::string lines_;  // lines not yet written, of the callers in waiting_
  std::vector<Waiter> waiting_;
  std::vector<Waiter> ready_;
  bool flush_posted_ = false;  // a Flush is due whenever waiting_ is not empty
};

// One connection: its socket and what its requests share.
struct Conn {
  Conn(Loop& l, Socket s, std::chrono::milliseconds idle_limit)
      : loop(l), sock(std::move(s)), in(sock, idle_limit) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Loop& loop;
  Socket sock;
  IdleLimitedStream in;
  beast::flat_buffer buf;
  std::string remote;  // client address
  // The request being answered and its answer; kept between requests for their storage.
  Request req;
  Response res;
  std::string out;  // the access line, then the answer being written
};

struct Server::State {
  Settings settings;
  std::vector<Route> routes;

  // Written by Run() before the port is published (under mu), read-only afterwards.
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Acceptor> acceptor;           // on loops[0]
  std::unique_ptr<asio::thread_pool> handlers;  // with handlers_may_wait
  tcp::endpoint bound;

  mutable Mutex mu;  // the listening state and the wake-up of WaitListening and Stop
  mutable CondVar cv;
  std::uint16_t port GUARDED_BY(mu) = 0;
  bool finished GUARDED_BY(mu) = false;
  std::atomic<bool> stopping{false};

  // What the checks before routing decided about one request.
  struct Verdict {
    bool decided = false;  // res holds the answer: no route runs
    bool close = false;    // the connection ends after the answer
    StaticResult file;     // a static file to send
  };

  Error Bind();
  Task<void> Accept();
  // Reads the connection's requests and answers them one after another.
  Task<void> ServeConnection(Loop& loop, Socket sock);
  // The path and method, and for GET/HEAD the static files. True when that decided the answer.
  bool CheckRequest(const std::optional<std::string>& decoded, Request& req, Response& res,
                    Verdict& v) const;
  // Reads and checks a form or multipart body (100 Continue first when asked). False when the
  // connection is lost.
  Task<bool> CheckFormBody(Conn& c, RequestParser& parser, Verdict& v) const;
  // Runs the route's controller into res; false (with a 404 or 405 in res) when none matches.
  bool RouteRequest(const Request& req, Response& res) const;
};

namespace {

// Reads the rest of the body in pieces; sink may stop early by returning false.
template <class Sink>
Task<BodyRead> ReadBody(Conn& c, RequestParser& parser, std::uint64_t limit, Sink sink) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunk;
    beast::error_code ec;
    co_await http::async_read(c.in, c.buf, parser, Await(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return BodyRead::kBroken;
    std::size_t n = kChunk - parser.get().body().size;
    total += n;
    if (total > limit) co_return BodyRead::kTooLarge;
    if (!sink(std::string_view(chunk.get(), n))) co_return BodyRead::kStopped;
  }
  co_return BodyRead::kOk;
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

// The number of event loops when the settings leave it open.
std::size_t DefaultLoops() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 4);
}

}  // namespace

Error Server::State::Bind() {
  std::string host;
  std::uint16_t port_number = 0;
  std::string addr = JoinListenAddress(settings);
  if (Error e = ParseListen(addr, host, port_number)) return e;
  if (settings.test_ephemeral_port) port_number = 0;

  auto acc = std::make_unique<Acceptor>(loops.front()->io);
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
    tcp::resolver resolver(loops.front()->io);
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
    MutexLock lock(mu);
    port = bound.port();
  }
  cv.NotifyAll();
  return {};
}

// Hands the accepted connections to the loops in turn.
Task<void> Server::State::Accept() {
  std::size_t next = 0;
  unsigned backoff_ms = 0;
  Timer pause(acceptor->get_executor());
  for (;;) {
    Loop& loop = *loops[next];
    beast::error_code ec;
    Socket sock = co_await acceptor->async_accept(loop.io, Await(ec));
    if (stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on accepting.
      backoff_ms = std::min(backoff_ms ? backoff_ms * 2 : 5u, 1000u);
      pause.expires_after(std::chrono::milliseconds(backoff_ms));
      co_await pause.async_wait(Await(ec));
      continue;
    }
    backoff_ms = 0;
    next = (next + 1) % loops.size();
    asio::co_spawn(loop.io, ServeConnection(loop, std::move(sock)), asio::detached);
  }
}

namespace {

// Makes c.req the request of head and c.res a fresh answer, reusing their storage.
void StartRequest(Conn& c, const http::request<http::buffer_body>& head) {
  Request& req = c.req;
  req.method.assign(head.method_string().data(), head.method_string().size());
  req.target.assign(head.target().data(), head.target().size());
  const char protocol[] = {'H', 'T',
                           'T', 'P',
                           '/', static_cast<char>('0' + head.version() / 10),
                           '.', static_cast<char>('0' + head.version() % 10)};
  req.protocol.assign(protocol, sizeof protocol);
  req.path.clear();
  req.headers.clear();
  for (const auto& f : head) req.headers.emplace_back(f.name_string(), f.value());
  if (req.remote != c.remote) req.remote = c.remote;
  c.res.status = 200;
  c.res.headers.clear();
  c.res.body.clear();
}

// A body nobody read: a small one is drained to keep the connection. True when it must end.
Task<bool> DrainUnreadBody(Conn& c, RequestParser& parser) {
  auto length = parser.content_length();
  bool small = !length || *length <= kDrainLimit;
  if (Expects100(c.req) || !small) co_return true;
  co_return co_await ReadBody(c, parser, kDrainLimit, [](std::string_view) { return true; }) !=
      BodyRead::kOk;
}

// The dev-mode access line "| remote | status | 1.234ms | match | METHOD path", into line.
void AccessLine(std::string& line, const std::string& remote, int status_code,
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
  line.clear();
  AppendLine(line, "[D]", "| ", remote, " | ", std::string_view(status, st.ptr - status), " | ",
             std::string_view(dur, d - dur), " | ", std::string_view(matched ? "match" : "nomatch"),
             " | ", method, " ", raw_path);
}

// Writes the answer with Beast's serializer: the static file (headers only for HEAD), or res
// when AppendAnswer declined it. False on a write error.
Task<bool> WriteWithBeast(Conn& c, unsigned version, bool is_head,
                          http::file_body::value_type* file_data, bool keep_alive) {
  beast::error_code ec;
  Response& res = c.res;
  if (file_data && is_head) {
    http::response<http::empty_body> out{http::status::ok, version};
    CopyHeaders(res, out);
    out.content_length(file_data->size());
    out.keep_alive(keep_alive);
    co_await http::async_write(c.sock, out, Await(ec));
  } else if (file_data) {
    http::response<http::file_body> out{http::status::ok, version};
    CopyHeaders(res, out);
    out.body() = std::move(*file_data);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    co_await http::async_write(c.sock, out, Await(ec));
  } else {
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    CopyHeaders(res, out);
    std::size_t size = res.body.size();
    if (!is_head) out.body() = std::move(res.body);
    out.content_length(size);
    out.keep_alive(keep_alive);
    co_await http::async_write(c.sock, out, Await(ec));
  }
  co_return !ec;
}

}  // namespace

// Per request: read the header, check it, read and check a form body, route it, drain what
// nobody read, write the access line and the answer. The common case runs within this one
// coroutine frame, which lives as long as the connection.
Task<void> Server::State::ServeConnection(Loop& loop, Socket sock) {
  beast::error_code ec;
  // Stop() closes the connections its loop knows of; one handed over after that closes here.
  if (stopping) {
    sock.close(ec);
    co_return;
  }
  Conn c(loop, std::move(sock), settings.read_idle_timeout);
  struct Listed {
    Loop& loop;
    std::list<Socket*>::iterator it;
    ~Listed() { loop.open.erase(it); }
  } listed{loop, loop.open.insert(loop.open.end(), &c.sock)};

  tcp::endpoint peer = c.sock.remote_endpoint(ec);
  c.remote = ec ? std::string("unknown") : EndpointText(peer);
  for (;;) {
    // Bytes already buffered are a request begun (pipelined): the limit applies at once.
    if (c.buf.size() == 0) c.in.AwaitRequest();
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // Bodies are bounded by the form checks, not here (boost::none misbehaves in 1.74).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(c.in, c.buf, parser, Await(ec));
    if (ec) {
      // A stalled client is closed without an answer, like one that went away, and so is a
      // connection that Stop() closed.
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::timed_out ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      int status = ec == http::error::header_limit                                  ? 431
                   : ec == http::error::bad_version && NamesOtherHttpVersion(c.buf) ? 505
                                                                                    : 400;
      co_await WriteRefusal(c.sock, status);
      break;
    }
    // The parser takes a body as chunked when the last coding is "chunked" and as absent
    // otherwise, so "identity" or "chunked, identity" would leave the body to be read as the
    // next request. Only a lone "chunked" has a framing both sides agree on (RFC 9112, 6.1).
    if (!ChunkedOrNoTransferCoding(parser.get())) {
      co_await WriteRefusal(c.sock, 400);
      break;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto& head = parser.get();
    StartRequest(c, head);
    Request& req = c.req;
    Response& res = c.res;
    const bool is_head = req.method == "HEAD";
    Verdict v;
    const std::string_view raw_path = TargetPath(req.target);
    if (!CheckRequest(DecodePath(raw_path), req, res, v) && req.method != "GET" && !is_head) {
      if (!co_await CheckFormBody(c, parser, v)) break;
    }
    bool matched = false;
    if (!v.decided && settings.handlers_may_wait) {
      co_await OnHandlerThread(handlers.get(), [&] { matched = RouteRequest(req, res); });
    } else if (!v.decided) {
      matched = RouteRequest(req, res);
    }
    if (!v.close && !parser.is_done() && co_await DrainUnreadBody(c, parser)) v.close = true;
    const bool keep_alive = head.keep_alive() && !v.close;

    http::file_body::value_type file_data;
    if (v.file.kind == StaticResult::kFile) {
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
      // Out before the answer, so a client holding the answer can rely on the line.
      AccessLine(c.out, c.remote, res.status, started, matched, req.method, raw_path);
      if (c.loop.AddLine(c.out)) co_await c.loop.LinesOut();
    }
    bool sent;
    c.out.clear();
    if (v.file.kind != StaticResult::kFile &&
        AppendAnswer(c.out, head.version(), res, is_head, keep_alive)) {
      co_await asio::async_write(c.sock, asio::buffer(c.out), Await(ec));
      sent = !ec;
      if (c.out.capacity() > 64 * 1024) std::string().swap(c.out);
    } else {
      sent = co_await WriteWithBeast(c, head.version(), is_head,
                                     v.file.kind == StaticResult::kFile ? &file_data : nullptr,
                                     keep_alive);
    }
    if (!sent || !keep_alive) break;
  }
  c.sock.shutdown(Socket::shutdown_send, ec);
  c.sock.close(ec);
}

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

Task<bool> Server::State::CheckFormBody(Conn& c, RequestParser& parser, Verdict& v) const {
  const Request& req = c.req;
  std::string type = FirstHeader(req, "Content-Type");
  bool form = IsUrlEncodedType(type);
  bool multipart = !form && IsMultipartType(type);
  if (!form && !multipart) co_return true;
  std::uint64_t limit = form ? kMaxUrlEncodedBody : kMaxMultipartBody;
  auto length = parser.content_length();
  BodyRead read = BodyRead::kTooLarge;
  bool valid = false;
  if (!length || *length <= limit) {
    if (Expects100(req)) {
      beast::error_code ec;
      co_await asio::async_write(
          c.sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), Await(ec));
      if (ec) co_return false;
    }
    if (form) {
      std::string body;
      body.reserve(length ? static_cast<std::size_t>(*length) : 0);
      read = co_await ReadBody(c, parser, limit, [&](std::string_view d) {
        body.append(d);
        return true;
      });
      valid = read == BodyRead::kOk && ValidUrlEncoded(body);
    } else {
      MultipartChecker checker(MultipartBoundary(type));
      read = co_await ReadBody(c, parser, limit, [&](std::string_view d) {
        checker.Feed(d);
        return !checker.failed();
      });
      valid = read == BodyRead::kOk && checker.Finish();
    }
  }
  if (read == BodyRead::kBroken) co_return false;
  if (read == BodyRead::kTooLarge) {
    HtmlError(c.res, 413);
    v.decided = v.close = true;
  } else if (!valid) {
    HtmlError(c.res, 500);
    v.decided = true;
    v.close = read != BodyRead::kOk;
  }
  co_return true;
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

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { Stop(); }

Settings& Server::settings() { return state_->settings; }

void Server::Handle(std::string path, ControllerFactory factory, std::vector<std::string> methods) {
  state_->routes.push_back({std::move(path), std::move(factory), std::move(methods)});
}

std::string Server::ListenAddress() const { return JoinListenAddress(state_->settings); }

void Server::Run() {
  // Held until the loops have ended, also when the Server object goes first.
  const std::shared_ptr<State> keep = state_;
  State& st = *keep;
  std::string addr = ListenAddress();
  PrintLine("[I]", "HTTP server listening on ", addr.empty() ? std::string(":80") : addr);

  const std::size_t wanted = st.settings.event_loops > 0 ? st.settings.event_loops : DefaultLoops();
  for (std::size_t i = 0; i < wanted; ++i) st.loops.push_back(std::make_unique<Loop>());
  // Loop 0 runs on this thread, the others on threads of their own; fewer when threads run out.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < st.loops.size(); ++i) {
    try {
      threads.emplace_back([loop = st.loops[i].get()] { loop->io.run(); });
    } catch (const std::system_error&) {
      st.loops.resize(i);
      break;
    }
  }
  if (st.settings.handlers_may_wait) {
    try {
      st.handlers = std::make_unique<asio::thread_pool>(
          std::max<std::size_t>(1, st.settings.handler_threads));
    } catch (const std::system_error&) {
      st.handlers.reset();
    }
  }
  auto finish = [&] {
    for (std::thread& t : threads) t.join();
    if (st.handlers) st.handlers->join();
    MutexLock lock(st.mu);
    st.finished = true;
    st.cv.NotifyAll();
  };

  if (Error e = st.Bind()) {
    PrintLine("[C]", "HTTP server stopped: ", e.message());
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (auto& loop : st.loops) loop->work.reset();
    finish();
    return;
  }
  asio::co_spawn(st.loops.front()->io, st.Accept(), asio::detached);
  st.loops.front()->io.run();
  finish();
}

uint16_t Server::WaitListening(std::chrono::milliseconds timeout) const {
  State& st = *state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(st.mu);
  while (st.port == 0 && !st.finished) {
    if (!st.cv.WaitUntil(st.mu, deadline)) break;
  }
  return st.finished ? 0 : st.port;
}

void Server::Stop() {
  State& st = *state_;
  {
    MutexLock lock(st.mu);
    if (st.finished || st.port == 0) return;
  }
  st.stopping = true;
  asio::post(st.loops.front()->io, [&st] {
    beast::error_code ec;
    st.acceptor->close(ec);
  });
  for (auto& loop : st.loops) {
    asio::post(loop->io, [l = loop.get()] {
      // Each connection's coroutine ends at its next operation; the loop ends with the last.
      for (Socket* s : l->open) {
        beast::error_code ec;
        s->close(ec);
      }
      l->work.reset();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  MutexLock lock(st.mu);
  while (!st.finished) {
    if (!st.cv.WaitUntil(st.mu, deadline)) break;
  }
}

}  // namespace platform::web
