// The HTTP server: answers, versions, idle and keep-alive links, static files, access lines.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/web/answer.h"
#include "platform/web/form.h"
#include "platform/web/server.h"
#include "platform/web/static_files.h"
#include "routers/router.h"
#include "support/test_env.h"

namespace web = platform::web;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The prod mode test sets this name as well, so a missing Server header there comes from the run
// mode and not from an empty name.
constexpr char kServerName[] = "svc_test";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  // A missing header and an empty one both give ""; where the difference matters, has() has to be
  // asked.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A raw HTTP/1.1 client: sends bytes as given, parses answers with Beast.
class Client {
 public:
  // Connecting throws on failure, so a test that can't reach the server ends at once with an
  // error.
  explicit Client(uint16_t port, const asio::ip::address& addr = asio::ip::address_v4::loopback())
      : sock_(io_) {
    sock_.connect(tcp::endpoint(addr, port));
    timeval tv{5, 0};  // a hanging server fails the test instead of blocking it
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // For requests that are left unfinished on purpose and for which no answer is read.
  void SendOnly(const std::string& raw) { asio::write(sock_, asio::buffer(raw)); }

  // An answer to HEAD needs head_request set. Its Content-Length announces a body that never
  // arrives, and without the flag the reader would wait for it.
  Reply Send(const std::string& raw, bool head_request = false) {
    asio::write(sock_, asio::buffer(raw));
    return Read(head_request);
  }

  // Reads exactly one answer. Bytes that arrived beyond it stay in buf_ for the next call, which
  // is what makes answers to several requests sent in one write readable in turn.
  Reply Read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head_request);
    // Allows answers of up to 64 MiB, more than the parser takes by default.
    parser.body_limit(1 << 26);
    http::read(sock_, buf_, parser);
    Reply r;
    auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      // The cast matters because tolower is undefined for negative values, which a plain char can
      // have.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header occurs more than once, the last value wins.
      r.headers[name] = std::string(f.value());
    }
    r.body = msg.body();
    return r;
  }

  // True when the server has closed its side (no further bytes arrive).
  bool PeerClosed() {
    boost::system::error_code ec;
    char c;
    // Bytes already buffered mean the server sent more than the answers read so far, so this
    // counts as not closed.
    if (buf_.size() > 0) return false;
    // This waits until a byte or the end of the connection arrives. A byte received here is
    // dropped, so the client should not read another answer after a false result.
    sock_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closed too: a server that closes with unread input pending may end the
    // connection that way instead of with a clean end.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  // The context comes before the socket, so it is built first and destroyed last; the socket
  // depends on it for its whole life.
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Builds the head of a request with any method. Each line in extra must bring its own line end,
// since the last one added here closes the header block.
std::string Get(const std::string& method, const std::string& target,
                const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// The length is the byte count of the body, so a body that looks like another request still
// belongs to this one.
std::string WithBody(const std::string& method, const std::string& type, const std::string& body) {
  return Get(method, "/",
             "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n") +
         body;
}

// The stream is a temporary, so the file is written out and closed by the end of the statement,
// before a server can be asked for it.
void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One server for the suite, serving the service's route table from a temporary work dir.
class WebTest : public ::testing::Test {
 protected:
  // The files are laid out to tell sources apart: favicon.ico exists in two places with different
  // content, and conf/app.conf lies outside static so that no path may reach it. Routes and
  // settings are complete before the thread starts the server.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const auto& d = dir_->path();
    WriteFile(d / "static/a.txt", "file a");
    WriteFile(d / "static/sub/b.css", "body{}");
    WriteFile(d / "static/site/index.html", "<p>index</p>");
    WriteFile(d / "static/robots.txt", "robots from static");
    WriteFile(d / "favicon.ico", "icon from cwd");
    WriteFile(d / "static/favicon.ico", "icon from static");
    WriteFile(d / "conf/app.conf", "secret = 1");
    server_ = new web::Server();
    routers::Init(*server_);
    auto& s = server_->settings();
    s.server_name = kServerName;
    s.run_mode = "dev";
    s.work_dir = d;
    // With a port picked by the system the test doesn't collide with other servers; the number is
    // known only once WaitListening returns it.
    s.test_ephemeral_port = true;
    thread_ = new std::thread([] { server_->Run(); });
    port_ = server_->WaitListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  // The order is fixed: Stop lets Run return, the join waits for that, and only then may thread
  // and server be deleted. Deleting a thread that is still joinable would end the process. The
  // directory goes last because the server reads files from it.
  static void TearDownTestSuite() {
    server_->Stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete dir_;
  }

  // The derived suites share these statics. gtest runs suites one after another, and each sets
  // them anew and frees them at its end, so no two servers use them at the same time.
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline web::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline uint16_t port_ = 0;
};

// The name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores.
struct AnswerCase {
  std::string name;
  std::string request;
  int status;
  std::string content_type;
  std::string body;  // exact body; for HTML pages the expected <title> text
  bool head = false;
};

// HTML pages are recognised by their title alone, so the rest of the page can change without
// breaking the tables.
std::string HtmlTitle(const std::string& reason) { return "<title>" + reason + "</title>"; }

const std::string kPlainType = "text/plain; charset=utf-8";
const std::string kHtmlType = "text/html; charset=utf-8";
const std::string kNotAllowed = "Method Not Allowed\n";

// The table shows the order of decisions. Size and form checks come before routing, an unknown
// method gets an HTML 405 on any path, and a known method on "/" gets the plain 405.
std::vector<AnswerCase> AnswerCases() {
  std::vector<AnswerCase> cases;
  // HEAD is handled separately because it needs the head flag and has no body. TRACE is absent
  // because it answers 200 and has a test of its own.
  for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "MKCOL",
                        "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"}) {
    cases.push_back({m, Get(m, "/"), 405, kPlainType, kNotAllowed});
  }
  cases.push_back({"HEAD", Get("HEAD", "/"), 405, kPlainType, "", true});
  cases.push_back({"Brew", Get("BREW", "/"), 405, kHtmlType, HtmlTitle("Method Not Allowed")});
  // Method names are case-sensitive, so "get" is as unknown as "BREW".
  cases.push_back(
      {"LowerCaseGet", Get("get", "/"), 405, kHtmlType, HtmlTitle("Method Not Allowed")});
  // GET on the same path gives 404, so this row shows that an unknown method is refused before the
  // path is looked at.
  cases.push_back(
      {"BrewOtherPath", Get("BREW", "/x"), 405, kHtmlType, HtmlTitle("Method Not Allowed")});
  cases.push_back({"OtherPath", Get("GET", "/x"), 404, kHtmlType, HtmlTitle("Not Found")});
  // The query takes no part in finding the route.
  cases.push_back({"QueryOnRoot", Get("GET", "/?a=1"), 405, kPlainType, kNotAllowed});
  // 67108865 is 64 MiB plus one byte. Only the header is sent, so the answer can rest on nothing
  // but the announced length.
  cases.push_back({"HugeForm",
                   Get("POST", "/",
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 67108865\r\n"),
                   413, kHtmlType, HtmlTitle("Request Entity Too Large")});
  // 1073741825 is 1 GiB plus one byte. The path has no route, yet the answer is 413 and not 404,
  // because the size is checked first.
  cases.push_back({"HugeMultipart",
                   Get("PUT", "/x",
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 1073741825\r\n"),
                   413, kHtmlType, HtmlTitle("Request Entity Too Large")});
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=xyz";
  const std::string part =
      "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n";
  cases.push_back({"BrokenForm", WithBody("POST", form, "a=%zz1"), 500, kHtmlType,
                   HtmlTitle("Internal Server Error")});
  cases.push_back({"BrokenMultipart", WithBody("POST", multipart, "--xyz\r\nno colon\r\n"), 500,
                   kHtmlType, HtmlTitle("Internal Server Error")});
  // The body is well formed here; just the boundary parameter is missing from the content type.
  cases.push_back({"MultipartWithoutBoundary", WithBody("PUT", "multipart/form-data", part), 500,
                   kHtmlType, HtmlTitle("Internal Server Error")});
  // A valid body changes nothing: the request goes on to the route and gets its usual 405.
  cases.push_back(
      {"GoodMultipart", WithBody("POST", multipart, part), 405, kPlainType, kNotAllowed});
  cases.push_back({"GoodForm", WithBody("PATCH", form, "a=1&b=%41"), 405, kPlainType, kNotAllowed});
  // The chunk size 6 is the length of "a=%zz1". The check has to see the joined content of the
  // chunks, not the bytes on the wire.
  cases.push_back(
      {"ChunkedBrokenForm",
       Get("POST", "/", "Content-Type: " + form + "\r\nTransfer-Encoding: chunked\r\n") +
           "6\r\na=%zz1\r\n0\r\n\r\n",
       500, kHtmlType, HtmlTitle("Internal Server Error")});
  // The same kind of broken escape is harmless in a type that isn't a form, because such a body
  // isn't checked.
  cases.push_back({"OtherBodyIgnored", WithBody("DELETE", "application/json", "{%zz"), 405,
                   kPlainType, kNotAllowed});
  return cases;
}

class AnswerTest : public WebTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswersAsDocumented) {
  const AnswerCase& c = GetParam();
  Client client(port_);
  Reply r = client.Send(c.request, c.head);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("content-type"), c.content_type);
  EXPECT_EQ(r.header("server"), kServerName);
  // Plain answers must match exactly and forbid type guessing; for HTML pages it is enough that
  // the expected title occurs.
  if (c.content_type == kPlainType) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.body, c.body);
  } else {
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // HEAD announces the length that GET would have, here 19 bytes with the line break, although no
  // body follows.
  if (c.head) {
    EXPECT_EQ(r.header("content-length"), std::to_string(kNotAllowed.size()));
    // The reader skips a HEAD body, so only the next answer shows whether one was sent.
    EXPECT_EQ(client.Send(Get("GET", "/")).body, kNotAllowed);
  }
}

INSTANTIATE_TEST_SUITE_P(Root, AnswerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& info) { return info.param.name; });

// A version of the form digit, point, digit that the server doesn't speak gives 505, and anything
// that breaks the form gives 400. So 0.9 is a proper but unsupported version, while "HTTP/11"
// lacks the point.
TEST_F(WebTest, OtherHttpVersionsAnswer505MalformedOnes400) {
  struct Case {
    const char* version;
    int status;
    const char* body;
  } cases[] = {
      {"HTTP/2.0", 505, "505 HTTP Version Not Supported"},
      {"HTTP/1.2", 505, "505 HTTP Version Not Supported"},
      {"HTTP/0.9", 505, "505 HTTP Version Not Supported"},
      {"HTTP/1.x", 400, "400 Bad Request"},
      {"HTTX/1.1", 400, "400 Bad Request"},
      {"HTTP/11", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    // Each row needs a new connection because the server closes it after either answer.
    Client client(port_);
    // The request line is written out by hand, as Get always puts HTTP/1.1.
    Reply r = client.Send(std::string("GET / ") + c.version + "\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.version;
    EXPECT_EQ(r.body, c.body) << c.version;
    EXPECT_TRUE(client.PeerClosed()) << c.version;
  }
}

// A body framed by anything but a lone "chunked" is refused before it could be read as the next
// request: 400, the connection closed, the request behind it never answered.
TEST_F(WebTest, TransferCodingOtherThanChunkedIs400AndCloses) {
  // If the server took this for a request of its own, it would answer 404 and PeerClosed would
  // find those bytes and return false.
  const std::string smuggled = Get("GET", "/x");
  const std::string refused[] = {
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\nContent-Length: 0\r\n",
  };
  for (const std::string& field : refused) {
    SCOPED_TRACE(field);
    Client client(port_);
    // "0" and an empty line end a chunked body, so a server that went by chunks would come
    // straight to the request behind it.
    Reply r = client.Send(Get("POST", "/", field) + "0\r\n\r\n" + smuggled);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(client.PeerClosed());
  }
  {
    // HTTP/1.0 knows no chunks: one that names them frames its body some other way.
    Client client(port_);
    Reply r =
        client.Send("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(client.PeerClosed());
  }
  // A lone "chunked" (any case) is read as chunks, and the request after it served.
  for (const char* coding : {"chunked", "Chunked"}) {
    SCOPED_TRACE(coding);
    Client client(port_);
    Reply r = client.Send(Get("POST", "/", std::string("Transfer-Encoding: ") + coding + "\r\n") +
                          "5\r\nhello\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(r.status, 405);
    // The 404 belongs to the second request. It can only arrive if the chunks were consumed to
    // their exact end.
    EXPECT_EQ(client.Read().status, 404);
  }
}

// A server of its own with a short read limit: a request that stalls is closed, an idle
// keep-alive connection between requests is not.
class WebIdleTest : public ::testing::Test {
 protected:
  // This fixture is built afresh for each test, unlike the shared server above. The read limit of
  // 100 ms keeps the stall tests quick, and it is set before Run starts.
  void SetUp() override {
    routers::Init(server_);
    server_.settings().test_ephemeral_port = true;
    server_.settings().read_idle_timeout = std::chrono::milliseconds(100);
    thread_ = std::thread([this] { server_.Run(); });
    port_ = server_.WaitListening(std::chrono::seconds(5));
    ASSERT_NE(port_, 0);
  }
  // Run uses server_ on the other thread, so it must have returned before the members are
  // destroyed.
  void TearDown() override {
    server_.Stop();
    thread_.join();
  }
  web::Server server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// The limit must hold in every phase of reading: within the header, in a form body and in a
// multipart body. Each body announces 100 bytes and sends only a few.
TEST_F(WebIdleTest, ARequestThatStallsIsClosed) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string stalls[] = {
      "GET / HTTP/1.1\r\nHost: t",                                          // in the header
      Get("POST", "/", form + "Content-Length: 100\r\n") + "a=1&b=",        // in a form body
      Get("POST", "/", multipart + "Content-Length: 100\r\n") + "--b\r\n",  // in a multipart
  };
  for (const std::string& raw : stalls) {
    Client client(port_);
    client.SendOnly(raw);
    // The client's own 5 s receive limit would report a server that keeps it open.
    EXPECT_TRUE(client.PeerClosed()) << raw;
  }
  // A body nobody reads is drained before the answer: stalling there ends the connection after
  // the answer.
  Client client(port_);
  // Only 3 of 100 bytes arrive. The content type is not a form, so the route still answers, but
  // the other 97 bytes leave no known start for a next request and the connection can't be kept.
  Reply r = client.Send(Get("POST", "/", "Content-Length: 100\r\n") + "abc");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(client.PeerClosed());
}

// The first request finishes before the pause, so the connection is waiting between requests and
// not stalled inside one. If the server had closed it, the second Send would throw.
TEST_F(WebIdleTest, AnIdleKeepAliveConnectionStaysOpen) {
  Client client(port_);
  EXPECT_EQ(client.Send(Get("GET", "/")).status, 405);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // four read limits, idle
  EXPECT_EQ(client.Send(Get("GET", "/")).status, 405);
}

// The echo begins with an empty line and keeps the query. Host is left out, and x-b and X-B are
// joined under one name with their values in the order sent.
TEST_F(WebTest, TraceEchoesTargetProtocolAndHeaders) {
  Client client(port_);
  Reply r = client.Send("TRACE /?q=1 HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nx-b: 2\r\nX-B: 3\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "message/http");
  EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, "\r\nTRACE /?q=1 HTTP/1.1\r\nX-A: [1]\r\nX-B: [2 3]\r\n");
}

TEST_F(WebTest, KeepAliveServesRequestsInTurn) {
  Client client(port_);
  // Both requests in one write: the second waits in the buffer until the first is answered.
  Reply first = client.Send(Get("GET", "/") + Get("GET", "/x"));
  // Nothing is sent here: this is the answer to the second request of the first write, which may
  // already be in the client's buffer.
  Reply second = client.Read();
  // A body nobody reads is skipped, leaving the next request intact.
  Reply third = client.Send(WithBody("POST", "text/plain", "GET /x HTTP/1.1\r\n\r\n"));
  // The body before it reads like a GET for /x. If the server took that text for a request, the
  // next answer would be 404; TRACE gives 200, so the two can't be confused.
  Reply fourth = client.Send(Get("TRACE", "/"));
  EXPECT_EQ(first.status, 405);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(third.status, 405);
  EXPECT_EQ(fourth.status, 200);
}

// A body of 10^12 bytes is announced and none of it sent, so an answer can only come from the
// header. The connection can't be reused, since the body would still have to be read.
TEST_F(WebTest, HugeBodyAnsweredWithoutReadingItAndConnectionClosed) {
  Client client(port_);
  Reply r = client.Send(Get("POST", "/",
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 1000000000000\r\n"));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(client.PeerClosed());
}

// HTTP/1.0 closes after each answer unless the client asks to keep the connection, which this one
// doesn't.
TEST_F(WebTest, HttpOneZeroWithoutKeepAliveIsClosed) {
  Client client(port_);
  Reply r = client.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(WebTest, ListensOnIpv4AndIpv6) {
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket probe(io);
  // Opening a socket is enough to find out whether the system supports IPv6; the probe never
  // connects.
  probe.open(tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 on this machine";
  // Both loopback addresses are tried with the same port number, so one server must accept
  // connections of either family.
  for (auto addr : {asio::ip::address(asio::ip::address_v4::loopback()),
                    asio::ip::address(asio::ip::address_v6::loopback())}) {
    Client client(port_, addr);
    EXPECT_EQ(client.Send(Get("GET", "/")).status, 405) << addr.to_string();
  }
}

struct StaticCase {
  std::string name;
  std::string target;
  int status;
  std::string body;  // exact for 200, else the expected HTML title
};

class StaticTest : public WebTest, public ::testing::WithParamInterface<StaticCase> {};

// Apart from the status, an error page is searched for "secret", a word in conf/app.conf. It must
// not show up, whatever way the path was written.
TEST_P(StaticTest, ServesOnlyFromItsDirectories) {
  const StaticCase& c = GetParam();
  Client client(port_);
  Reply r = client.Send(Get("GET", c.target));
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_EQ(r.header("server"), kServerName);
  if (c.status == 200) {
    EXPECT_EQ(r.body, c.body);
  } else {
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

// Paths are judged in their decoded and cleaned form: %61 is an "a", and
// "/static/../conf/app.conf" ends outside static and gives 404. A directory is served only with a
// final slash and an index.html; otherwise it gives 403. "/staticx" shares the letters of the
// prefix but is a different path.
INSTANTIATE_TEST_SUITE_P(
    Files, StaticTest,
    ::testing::Values(
        StaticCase{"File", "/static/a.txt", 200, "file a"},
        StaticCase{"DotsAndSlashes", "/static//sub/./../sub/b.css?v=1", 200, "body{}"},
        StaticCase{"Encoded", "/static/%61.txt", 200, "file a"},
        StaticCase{"Missing", "/static/none.txt", 404, HtmlTitle("Not Found")},
        StaticCase{"DirectoryNoSlash", "/static/site", 403, HtmlTitle("Forbidden")},
        StaticCase{"DirectoryIndex", "/static/site/", 200, "<p>index</p>"},
        StaticCase{"DirectoryWithoutIndex", "/static/sub/", 403, HtmlTitle("Forbidden")},
        StaticCase{"StaticRoot", "/static", 403, HtmlTitle("Forbidden")},
        StaticCase{"FaviconFromWorkDir", "/favicon.ico", 200, "icon from cwd"},
        StaticCase{"RobotsFromStatic", "/robots.txt", 200, "robots from static"},
        StaticCase{"PrefixOnly", "/staticx/a.txt", 404, HtmlTitle("Not Found")},
        StaticCase{"DotDot", "/static/../conf/app.conf", 404, HtmlTitle("Not Found")},
        StaticCase{"EncodedDotDot", "/static/%2e%2e/conf/app.conf", 404, HtmlTitle("Not Found")},
        StaticCase{"EncodedSlash", "/static/..%2fconf%2fapp.conf", 404, HtmlTitle("Not Found")},
        StaticCase{"AboveRoot", "/static/../../../../conf/app.conf", 404, HtmlTitle("Not Found")},
        StaticCase{"BadEscape", "/static/%zz", 400, HtmlTitle("Bad Request")}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebTest, HeadOfStaticFileHasLengthButNoBody) {
  Client client(port_);
  // The flag makes the reader stop after the header. The length is still the 6 bytes of "file a".
  Reply r = client.Send(Get("HEAD", "/static/a.txt"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "6");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.empty());
  // The connection is still in step: the next answer is read cleanly.
  EXPECT_EQ(client.Send(Get("GET", "/static/a.txt")).body, "file a");
}

// The access line shows the path without its query, so "/?x=1" ends as "PUT /". The word "match"
// means that the path has a route, even though the status is 405.
TEST_F(WebTest, AccessLineNamesClientStatusRouteMethodAndPath) {
  testing::internal::CaptureStdout();
  {
    Client client(port_);
    client.Send(Get("PUT", "/?x=1"));
    client.Send(Get("GET", "/nothing"));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("| 405 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| match | PUT /\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| nomatch | GET /nothing\n"), std::string::npos) << out;
}

// Each connection writes its own lines, with no lock between connections: every line still
// comes out whole and in the one shape.
TEST_F(WebTest, AccessLinesOfConcurrentConnectionsStayWhole) {
  // Eight clients with 40 requests each must produce 320 lines. The count finds lost lines, and
  // the pattern finds broken or mixed ones.
  constexpr int kClients = 8, kRequests = 40;
  testing::internal::CaptureStdout();
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        Client client(port_);
        for (int i = 0; i < kRequests; ++i) client.Send(Get("GET", "/"));
      });
    }
    // All clients must be done before the captured output is fetched, or late lines would be
    // missing from the count.
    for (auto& t : clients) t.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  static const std::regex line(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[D\] \| )"
      R"(127\.0\.0\.1:[0-9]+ \| 405 \| [0-9]+\.[0-9]{3}ms \| match \| GET /)");
  int lines = 0;
  std::istringstream in(out);
  // getline cuts at line breaks and regex_match wants the whole line, so two entries run together
  // fail even if both are complete.
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++lines;
  }
  EXPECT_EQ(lines, kClients * kRequests);
}

// The second server asks for the port that the suite's server already holds. Run must report this
// and return, which is why it can be called here without a thread.
TEST_F(WebTest, PortTakenPrintsCriticalLineAndRunReturns) {
  web::Server second;
  second.settings().port = port_;
  testing::internal::CaptureStdout();
  second.Run();  // returns at once instead of serving
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[I] HTTP server listening on :" + std::to_string(port_)), std::string::npos)
      << out;
  // The position of the critical mark is where the next search starts, so "in use" has to come
  // after it and not in some earlier line.
  std::size_t critical = out.find("[C] ");
  ASSERT_NE(critical, std::string::npos) << out;
  EXPECT_NE(out.find("in use", critical), std::string::npos) << out;
  // The first server keeps serving.
  Client client(port_);
  EXPECT_EQ(client.Send(Get("GET", "/")).status, 405);
}

// This server differs from the suite's in its run mode: the answer stays the same, but the Server
// header and the access line are gone.
TEST(WebRunModeTest, OutsideDevNoServerHeaderAndNoAccessLine) {
  web::Server server;
  routers::Init(server);
  server.settings().server_name = kServerName;
  server.settings().test_ephemeral_port = true;  // run mode stays the default "prod"
  std::thread runner([&] { server.Run(); });
  uint16_t port = server.WaitListening(std::chrono::seconds(5));
  ASSERT_NE(port, 0);
  // Capturing begins once the server is listening, so its start-up lines don't count and the
  // output can be expected to be empty.
  testing::internal::CaptureStdout();
  Reply r = Client(port).Send(Get("GET", "/"));
  std::string out = testing::internal::GetCapturedStdout();
  server.Stop();
  runner.join();
  EXPECT_EQ(r.status, 405);
  EXPECT_FALSE(r.has("server"));
  EXPECT_EQ(out, "");
}

// The colon belongs to the port: with port 0 the address stands alone, and without an address the
// text starts with the colon.
TEST(WebAddressTest, ListenAddressJoinsAddressAndPort) {
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", 8080, ":8080"},
                                         {"127.0.0.1", 9000, "127.0.0.1:9000"},
                                         {"127.0.0.1", 0, "127.0.0.1"},
                                         {"", 0, ""}}) {
    web::Server s;
    s.settings().listen_address = c.address;
    s.settings().port = c.port;
    EXPECT_EQ(s.ListenAddress(), c.want) << c.address << " " << c.port;
  }
}

// The answer built in one buffer is byte for byte what Beast's serializer writes for the same
// answer; where Beast would rework the headers the builder declines.
TEST(WebAnswerTest, OneBufferAnswerEqualsBeastSerializer) {
  struct Case {
    int status;
    std::vector<web::Header> headers;
    std::string body;
    bool declines = false;
  };
  // The builder declines headers that frame the answer or control the connection, in any letter
  // case, as well as a value with a leading blank and a status of four digits. A status without a
  // standard reason, such as 299, and an empty value are accepted.
  const std::vector<Case> cases = {
      {405, {{"Content-Type", "text/plain; charset=utf-8"}, {"Server", "svc_8080"}}, "x\n"},
      {200, {{"content-type", "message/http"}, {"X-B", "[2 3]"}}, ""},
      {404, {}, "<html>not found</html>"},
      {299, {{"X-Odd", ""}}, "odd status"},
      {500, {{"Content-Length", "3"}}, "abc", true},
      {200, {{"connection", "keep-alive"}}, "", true},
      {200, {{"Transfer-Encoding", "chunked"}}, "", true},
      {200, {{"X-Pad", " padded"}}, "", true},
      {1000, {}, "", true},
  };
  for (const Case& c : cases) {
    // 10 and 11 are how Beast writes HTTP/1.0 and HTTP/1.1. With both settings of head and keep,
    // each case is built eight times.
    for (unsigned version : {10u, 11u}) {
      for (bool head : {false, true}) {
        for (bool keep : {false, true}) {
          web::Response res;
          res.status = c.status;
          res.headers = c.headers;
          res.body = c.body;
          // Text already in the buffer has to survive, both when an answer is added and when the
          // builder declines.
          std::string built = "kept|";
          const bool ok = web::AppendAnswer(built, version, res, head, keep);
          EXPECT_EQ(ok, !c.declines) << c.status << " " << version;
          if (!ok) {
            EXPECT_EQ(built, "kept|");
            // A declined case has nothing to compare with, and Beast itself refuses a status above
            // 999.
            continue;
          }
          http::response<http::string_body> beast;
          beast.version(version);
          beast.result(static_cast<unsigned>(c.status));
          for (const auto& h : c.headers) beast.insert(h.first, h.second);
          // For HEAD the body stays empty while the length set next is still that of the full
          // body, just as a server has to announce it.
          if (!head) beast.body() = c.body;
          beast.content_length(c.body.size());
          // Beast writes a Connection header only where the wish differs from the default of the
          // version: "close" for 1.1 and "keep-alive" for 1.0. So the version has to be set before
          // this call.
          beast.keep_alive(keep);
          std::ostringstream want;
          want << beast;
          EXPECT_EQ(built, "kept|" + want.str())
              << c.status << " version " << version << " head " << head << " keep " << keep;
        }
      }
    }
  }
}

// Repeated slashes and single dots vanish, a final slash is dropped, and ".." at the root stays
// there, so "/../../a" gives "/a". The root itself keeps its slash.
TEST(WebPathTest, CleanPathResolvesDotsAndSlashes) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"/", "/"},
                                         {"//a///b/", "/a/b"},
                                         {"/a/./b/.", "/a/b"},
                                         {"/a/b/../c", "/a/c"},
                                         {"/../../a", "/a"},
                                         {"/a/..", "/"},
                                         {"/static/..", "/"}}) {
    EXPECT_EQ(web::CleanPath(c.in), c.want) << c.in;
  }
}

// A percent sign needs two hex digits after it, in either case. Empty pairs, as in "&&", are fine,
// but a semicolon makes the body invalid.
TEST(WebFormTest, UrlEncodedValidity) {
  struct Case {
    std::string body;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"a=1&b=2", true},
                                         {"a=%41%4a+b&&c", true},
                                         {"a=%4", false},
                                         {"a=%", false},
                                         {"a=%g1", false},
                                         {"a=1;b=2", false}}) {
    EXPECT_EQ(web::ValidUrlEncoded(c.body), c.valid) << c.body;
  }
}

// Types compare without regard to case, and parameters after them are ignored. A boundary may be
// quoted, a semicolon inside quotes doesn't end a parameter, and an unclosed quote or a type that
// isn't multipart gives an empty boundary.
TEST(WebFormTest, ContentTypes) {
  EXPECT_TRUE(web::IsUrlEncodedType("Application/X-WWW-Form-Urlencoded; charset=utf-8"));
  EXPECT_FALSE(web::IsUrlEncodedType("application/json"));
  EXPECT_TRUE(web::IsMultipartType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(web::IsMultipartType("multipart/mixed; boundary=x"));
  EXPECT_EQ(web::MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(web::MultipartBoundary("multipart/form-data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(web::MultipartBoundary("multipart/form-data; a=\"x;y\"; boundary=z"), "z");
  EXPECT_EQ(web::MultipartBoundary("multipart/form-data; boundary=\"open"), "");
  EXPECT_EQ(web::MultipartBoundary("multipart/form-data"), "");
  EXPECT_EQ(web::MultipartBoundary("text/plain; boundary=abc"), "");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The line break after the closing delimiter may be missing, and blanks may follow a delimiter but
// other text may not. "--bx" only looks like one and counts as content. A body without a closing
// delimiter is invalid.
TEST(WebFormTest, MultipartValidityWholeAndInPieces) {
  struct Case {
    std::string name, body;
    bool valid;
  };
  // The empty line at the end closes the part's header, so whatever a case adds after it is
  // content.
  const std::string p = "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
  // The long headers lie on either side of the limit: 50000 lines of 5 bytes make 250000 bytes and
  // pass, while 220000 lines make 1100000 bytes and fail.
  std::vector<Case> cases = {
      {"OnePart", "--b\r\n" + p + "value\r\n--b--\r\n", true},
      {"TwoParts", "--b\r\n" + p + "v1\r\n--b\r\n" + p + "v2\r\n--b--", true},
      {"Preamble", "ignored\r\n--b\r\n" + p + "v\r\n--b--\r\n", true},
      {"EmptyContent", "--b\r\n" + p + "\r\n--b--\r\n", true},
      {"BoundaryLikeContent", "--b\r\n" + p + "x\r\n--bx\r\n--b--", true},
      {"PaddingAfterDelimiter", "--b \t\r\n" + p + "v\r\n--b--", true},
      {"DelimiterRightAfterHeaders", "--b\r\n" + p + "--b--", true},
      {"DelimiterLikeTextRightAfterHeaders", "--b\r\n" + p + "--bx\r\n--b--", true},
      {"ManyTinyHeaderLines", "--b\r\n" + Repeat("a:b\r\n", 50000) + "\r\nv\r\n--b--", true},
      {"HeaderLinesOverTheLimit", "--b\r\n" + Repeat("a:b\r\n", 220000) + "\r\nv\r\n--b--", false},
      {"Empty", "", false},
      {"NoDelimiter", "just text", false},
      {"NoClose", "--b\r\n" + p + "value\r\n", false},
      {"HeaderWithoutColon", "--b\r\nbroken\r\n\r\nv\r\n--b--", false},
      {"JunkAfterDelimiter", "--b\r\n" + p + "v\r\n--b \tjunk\r\n--b--", false},
  };
  for (const Case& c : cases) {
    web::MultipartChecker whole("b");
    whole.Feed(c.body);
    EXPECT_EQ(whole.Finish(), c.valid) << c.name << " whole";
    // Fed byte by byte, every delimiter and header line is spread over several calls, so the
    // checker has to carry its state between them and reach the same verdict.
    web::MultipartChecker pieces("b");
    // Each view points at the loop variable, which changes with the next byte, so the checker must
    // not rely on a view after Feed returns.
    for (char ch : c.body) pieces.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.Finish(), c.valid) << c.name << " byte by byte";
  }
}

}  // namespace
