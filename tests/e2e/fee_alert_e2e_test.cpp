// The built fee-alert in a temporary working directory: exit statuses, HTTP answers, log lines.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/base/local_time.h"
#include "support/process.h"
#include "support/test_env.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using testsupport::ReadFile;

// The parent directories come first because ofstream does not create them. The temporary stream is
// closed at the end of its statement, so the content is written out before a Service started
// afterwards reads it.
void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

uint16_t FreePort() { return static_cast<uint16_t>(testsupport::FreePort()); }

// A fee-alert process started in dir with its output in dir/stdout.txt and dir/stderr.txt;
// killed by pid when the test ends.
class Service {
 public:
  // Forks, and the child becomes the service. A child that cannot set itself up leaves with 127,
  // which WaitExit reports like any other status. It uses _exit so that the test program's exit
  // handlers and buffered output, copied by fork, are not run or flushed a second time.
  explicit Service(const std::filesystem::path& dir) : dir_(dir) {
    std::string binary = (testsupport::BinaryDir() / "src" / "fee-alert").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::unsetenv("FEE_ALERT_RUNMODE");
      // Relative names, so this has to follow the chdir. Mode "w" empties both files when another
      // Service starts in the same directory; the log under logs/ is not touched here.
      if (!std::freopen("stdout.txt", "w", stdout) || !std::freopen("stderr.txt", "w", stderr)) {
        ::_exit(127);
      }
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    // A failed fork leaves pid_ at -1, and kill(-1) would signal every process the user may
    // signal. Once status_ is set the child has been reaped and its pid may belong to another
    // process. The waitpid after the kill blocks until the process is gone, so the next Service
    // can take over its port and directory.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ended within the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // WNOHANG makes waitpid return 0 while the child runs. The call that returns the pid also
      // reaps it, so the status has to be kept: it cannot be fetched again.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by signal is mapped as shells do it: SIGKILL (9) becomes 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  std::string Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped by WaitExit; while it is empty the destructor still has
  // to kill and reap.
  std::optional<int> status_;
};

struct Reply {
  int status = 0;
  std::string server;
  std::string body;
};

// GET / on the port; nullopt while nothing answers.
std::optional<Reply> GetRoot(uint16_t port) {
  // The calls below are synchronous, so the io_context is never run; it only serves to construct
  // the socket.
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::nullopt;
  asio::write(sock, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) return std::nullopt;
  // A missing Server header gives an empty string here, not an error.
  return Reply{static_cast<int>(res.result_int()), std::string(res[http::field::server]),
               res.body()};
}

std::optional<Reply> WaitServing(uint16_t port, Service& svc) {
  // Generous: a loaded 2-core machine starts the service slowly.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any complete HTTP answer counts as serving, whatever its status; for "/" the tests expect
    // 405.
    if (auto r = GetRoot(port)) return r;
    if (svc.WaitExit(0ms)) return std::nullopt;  // ended instead of serving
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class FeeAlertE2eTest : public ::testing::Test {
 protected:
  // A configuration on the private test servers, so the service's start-up steps that reach
  // them succeed, and a free HTTP port.
  std::string Conf(uint16_t port) {
    const auto& s = testsupport::RequireServices();
    return "appname = svc\nHTTPPort = " + std::to_string(port) +
           "\nRedis_address = " + s.redis_hostport() + "\nRedis_password = \nRedis_dbNum = 0\n" +
           "MysqlServer_UrlPort = " + s.mysql_hostport() +
           "\nMysqlServer_Database = " + db_.name() + "\nMysqlServer_Username = " + s.mysql_user +
           "\nMysqlServer_Password = " + s.mysql_password +
           "\nMysqlServer_MaxIdleConnections = 2\nMysqlServer_MaxOpenConnections = 4\n" +
           "NatsServer_Url = " + s.nats_hostport() + "\n";
  }

  // Each test gets its own fixture and so its own database object. It outlives the locals of the
  // test body, so a Service is killed before the database object is destroyed.
  testsupport::TestDatabase db_;
};

TEST_F(FeeAlertE2eTest, ServesDefaultAnswerAndLogsStartLine) {
  // Declared before the Service and therefore destroyed after it: the process is gone before its
  // working directory object is.
  testsupport::TempDir dir;
  uint16_t port = FreePort();
  WriteFile(dir.path() / "conf/app.conf", Conf(port));
  Service svc(dir.path());
  auto reply = WaitServing(port, svc);
  ASSERT_TRUE(reply) << svc.Stdout() << svc.Stderr();
  EXPECT_EQ(reply->status, 405);
  EXPECT_EQ(reply->body, "Method Not Allowed\n");
  // The Server header joins appname and HTTPPort from the configuration: port 18080 would give
  // "svc_18080".
  EXPECT_EQ(reply->server, "svc_" + std::to_string(port));
  std::string log = ReadFile(dir.path() / "logs/logx/logx.log");
  std::size_t tag = log.find("MqttServer");
  ASSERT_NE(tag, std::string::npos) << log;
  // Searched from the tag on, so the start text must come after it in the log.
  EXPECT_NE(log.find(" ======= 项目启动 ========", tag), std::string::npos) << log;
  EXPECT_NE(svc.Stdout().find("| 405 |"), std::string::npos) << svc.Stdout();
}

TEST_F(FeeAlertE2eTest, SecondInstanceOnSamePortExitsZeroFirstKeepsServing) {
  // Separate directories keep the two processes' output and logs apart; the port is the one thing
  // they contend for.
  testsupport::TempDir first_dir, second_dir;
  uint16_t port = FreePort();
  WriteFile(first_dir.path() / "conf/app.conf", Conf(port));
  WriteFile(second_dir.path() / "conf/app.conf", Conf(port));
  Service first(first_dir.path());
  ASSERT_TRUE(WaitServing(port, first)) << first.Stdout() << first.Stderr();

  Service second(second_dir.path());
  std::optional<int> status = second.WaitExit(30s);
  ASSERT_TRUE(status) << "second instance still running";
  EXPECT_EQ(*status, 0) << second.Stderr();
  std::string out = second.Stdout();
  std::size_t critical = out.find("[C] ");
  ASSERT_NE(critical, std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(port), critical), std::string::npos) << out;

  EXPECT_FALSE(first.WaitExit(0ms));
  // The second instance has ended and been reaped by now, so this answer comes from the first.
  auto reply = GetRoot(port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
}

// A bad line, and includes past what a configuration may read (a device, a FIFO, too many
// files), stop the service at once.
TEST_F(FeeAlertE2eTest, UnparsableConfigurationExitsTwoWithTheError) {
  const struct {
    const char* content;
    const char* error;
  } cases[] = {
      {"appname = svc\nRedis_address\n",
       "read the content error: \"Redis_address\", should key = val"},
      {"appname = svc\ninclude /dev/zero\n", "open /dev/zero: not a regular file"},
      {"appname = svc\ninclude fifo\n", "/conf/fifo: not a regular file"},
      {"appname = svc\ninclude twice0.conf\n", "too many configuration files: more than 256 read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testsupport::TempDir dir;
    WriteFile(dir.path() / "conf/app.conf", c.content);
    // Made after WriteFile, which creates conf/. Opening a FIFO for reading blocks while nobody
    // writes to it, so a service that opened it before checking its type would hang until WaitExit
    // gives up.
    ASSERT_EQ(::mkfifo((dir.path() / "conf/fifo").c_str(), 0600), 0);
    // twice0 to twice8 each double the reads of the next, so the leaf twice9 alone would be read
    // 512 times, well past the limit of 256, with just ten small files on disk.
    for (int i = 0; i < 9; ++i) {  // each includes the next twice: 2^9 reads
      const std::string next = "twice" + std::to_string(i + 1) + ".conf";
      WriteFile(dir.path() / "conf" / ("twice" + std::to_string(i) + ".conf"),
                "include " + next + "\ninclude " + next + "\n");
    }
    WriteFile(dir.path() / "conf/twice9.conf", "a = 1\n");
    Service svc(dir.path());
    std::optional<int> status = svc.WaitExit(20s);
    ASSERT_TRUE(status);
    // Distinct from the 0 of an instance that finds its port taken and from the 127 of a child
    // that could not be started.
    EXPECT_EQ(*status, 2);
    EXPECT_NE(svc.Stderr().find(c.error), std::string::npos) << svc.Stderr();
    // No log file may exist: the service has to stop before it opens its log.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs/logx/logx.log"));
  }
}

// CatchUpDays 2: the service, started after missing two nights, charges both days once NATS is
// up; started again, it charges nothing twice.
TEST_F(FeeAlertE2eTest, CatchUpDaysChargesMissedDaysAtStart) {
  testsupport::TempDir dir;
  uint16_t port = FreePort();
  WriteFile(dir.path() / "conf/app.conf", Conf(port) + "CatchUpDays = 2\n");
  {
    // The inner block kills this process before the test data is inserted and frees the port for
    // the next start.
    Service schema(dir.path());  // creates the tables
    ASSERT_TRUE(WaitServing(port, schema)) << schema.Stderr();
  }
  // Gives the local date and the monthly notice table of the day that lies `back` days ago. The
  // two go together: on 1 March 2027, day(1) is "2027-02-28" with "warning_sand_202702".
  auto day = [](int back) {
    const std::tm tm = platform::LocalTm(std::time(nullptr) - back * 86400);
    char d[16], table[32];
    std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
    std::strftime(table, sizeof table, "warning_sand_%Y%m", &tm);
    return std::make_pair(std::string(d), std::string(table));
  };
  // Derived from the pid: 1234 gives 500012340. The largest possible value, 500999990, still fits
  // a signed 32-bit integer.
  const int64_t id = 500000000 + (::getpid() % 100000) * 10;
  db_.Exec("INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state) VALUES (" +
           std::to_string(id) + ", 0, '补扣公司', '', 10, 1)");
  // `back` doubles as the notice type, so the two days are priced differently and the bills show
  // which day was charged first. Both days mostly fall in the same month, hence IF NOT EXISTS.
  // Noon keeps each notice well inside its day.
  for (int back : {1, 2}) {
    const auto [d, table] = day(back);
    db_.Exec("CREATE TABLE IF NOT EXISTS `" + table +
             "` (`ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY, `t_pid` integer, `t_tp` "
             "integer, `t__ntype` integer, `t__notice` varchar(256), `t__remark` longtext, "
             "`create_time` datetime) ENGINE=InnoDB");
    db_.Exec("INSERT INTO `" + table +
             "` (t_pid, t_tp, t__ntype, t__notice, t__remark, "
             "create_time) VALUES (" +
             std::to_string(id) + ", 0, " + std::to_string(back) + ", 'x', '', '" + d +
             " 12:00:00')");
  }
  const std::string bills = "SELECT COUNT(*) FROM company_bill WHERE t_pid = " + std::to_string(id);
  // Counts over the whole log file, which gathers the lines of every start in this directory.
  auto count = [&](const std::string& part) {
    const std::string log = ReadFile(dir.path() / "logs/logx/logx.log");
    int n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  {
    Service svc(dir.path());
    ASSERT_TRUE(WaitServing(port, svc)) << svc.Stderr();
    // NATS connects 3 s after start; the catch-up follows it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // One summary line is expected for each of the two days charged; the time limit only bounds
    // the wait, and the bill count below decides.
    while (count("FeeAlertStatus summary:") < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(db_.Scalar(bills), "2");
  }
  {
    // Taken before the restart, because earlier starts may already have logged this line; the loop
    // below waits for the count to move from here.
    const int connected = count("nats OK");
    Service again(dir.path());
    ASSERT_TRUE(WaitServing(port, again)) << again.Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count("nats OK") == connected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);  // the catch-up's check, which finds nothing to run
    EXPECT_EQ(count("FeeAlertStatus summary:"), 2);
    EXPECT_EQ(db_.Scalar(bills), "2");
  }
  // The day before yesterday by phone (0.15), yesterday by SMS (0.12), oldest first.
  EXPECT_EQ(db_.Rows("SELECT t_charging, t_balance FROM company_bill WHERE t_pid = " +
                     std::to_string(id) + " ORDER BY ID"),
            "0.15|9.85\n0.12|9.73");
  // 10 - 0.15 - 0.12 = 9.73: the company's balance equals that of its last bill, and the restart
  // took nothing more.
  EXPECT_EQ(db_.Scalar("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "9.73");
}

}  // namespace
