// --help and --version of the three programs: exit 0 with their text, and touch nothing: no
// file in the working directory, no connection to the servers the configuration names.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fee_version.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

// A loopback listener nobody should reach: counts the connections waiting in its backlog.
class Trap {
 public:
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("trap listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~Trap() { ::close(fd_); }
  int port() const { return port_; }
  int Connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Result {
  int status = -1;
  std::string out;
};

// Runs "<binary> <arg>" in dir, at most 20 s (a program that starts the service instead would
// otherwise wait on the trap for ever).
Result RunIn(const std::filesystem::path& dir, const std::string& binary, const std::string& arg) {
  std::string cmd =
      "cd '" + dir.string() + "' && exec timeout 20 '" + binary + "' " + arg + " 2>/dev/null";
  Result r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return names;
}

TEST(HelpAndVersion, AnswerAndExitZeroTouchingNothing) {
  Trap trap;
  testsupport::TempDir dir;
  const std::string at = "127.0.0.1:" + std::to_string(trap.port());
  std::filesystem::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "app.conf")
      << "appname = svc\nHTTPPort = " << testsupport::FreePort() << "\nRedis_address = " << at
      << "\nMysqlServer_UrlPort = " << at << "\nMysqlServer_Database = x\nNatsServer_Url = " << at
      << "\n";
  const std::set<std::string> before = Listing(dir.path());

  struct Case {
    std::string program, binary;
  } cases[] = {
      {"fee-alert", (testsupport::BinaryDir() / "src" / "fee-alert").string()},
      {"fee-charge", testsupport::ToolPath("fee-charge")},
      {"wx-gateway-sim", testsupport::ToolPath("wx-gateway-sim")},
  };
  for (const auto& c : cases) {
    const Result help = RunIn(dir.path(), c.binary, "--help");
    EXPECT_EQ(help.status, 0) << c.program;
    EXPECT_EQ(help.out.rfind("usage: " + c.program, 0), 0u) << c.program << ": " << help.out;
    const Result version = RunIn(dir.path(), c.binary, "--version");
    EXPECT_EQ(version.status, 0) << c.program;
    EXPECT_EQ(version.out, c.program + " " FEE_ALERT_VERSION "\n");
    EXPECT_EQ(Listing(dir.path()), before) << c.program;
    EXPECT_EQ(trap.Connections(), 0) << c.program;
  }
}

}  // namespace
