// The HTTP request handling in process: the service's route table on a server of this process
// (loopback, ephemeral port); each input is sent as the bytes of one connection, which is then
// half-closed and read to its end. Properties: no crash and no sanitizer report in the server,
// every connection ends (the server never waits on a client that has finished sending), and
// whatever comes back starts as an HTTP/1.1 answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/web/server.h"
#include "routers/router.h"

namespace {

platform::web::Server* g_server = nullptr;
uint16_t g_port = 0;

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;  // the server may close early (an answer before the body)
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-http-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "static" / "sub");
  std::ofstream(dir / "static" / "a.txt") << "file a";
  std::ofstream(dir / "static" / "sub" / "index.html") << "<p>index</p>";
  std::ofstream(dir / "favicon.ico") << "icon";
  g_server = new platform::web::Server();
  routers::Init(*g_server);
  auto& s = g_server->settings();
  s.server_name = "svc_fuzz";
  s.run_mode = "prod";  // no access line per request
  s.work_dir = dir;
  s.test_ephemeral_port = true;
  std::thread([] { g_server->Run(); }).detach();
  g_port = g_server->WaitListening(std::chrono::seconds(10));
  if (g_port == 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  // Source addresses across 127.0.0.0/8: connections the server closed first wait in its
  // TIME_WAIT, and one source address would run out of ports at thousands of runs a second.
  static unsigned runs = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | (((runs++ % 60000u) + 2u) & 0xffffffu));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel's TIME_WAIT table can refuse a moment at this rate: a few tries, then a fault.
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (++tries == 50) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Closed with a reset once everything is read: thousands of connections a second would
  // otherwise use up the loopback ports in TIME_WAIT (connect then fails, not the server).
  linger no_wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  // A server that keeps a finished client waiting is a fault: 20 s is far beyond any answer.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SendAll(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::abort();  // the connection never ended
      break;                                                      // reset: ended too
    }
    if (answer.size() < 64) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
