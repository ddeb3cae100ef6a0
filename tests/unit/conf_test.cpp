// Reading the configuration files: records, run modes, bad lines, fallbacks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "conf/config.h"
#include "conf/settings.h"
#include "support/expect_ok.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Runs conf::Load over small configuration files in a temporary directory, then checks the conf
// variables it fills, the error it returns and what it prints. A test writes its files with Write,
// calls the fixture's Load and reads the variables, which are globals shared by all tests, so an
// expectation speaks of the latest load only. The working directory and the run mode variable
// belong to the whole process too, so the fixture sets them up before each test and puts them back
// after it.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Each test runs in a fresh working directory with no run mode in the environment.
class ConfLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    unsetenv(conf::kRunModeEnv);
  }
  void TearDown() override {
    // Leaves the temporary directory before dir_ is destroyed, so the process does not stand in a
    // directory that is going away.
    fs::current_path(old_cwd_);
    unsetenv(conf::kRunModeEnv);
  }
  // Loads with the program in bin/ under the working directory; returns what went to stdout.
  std::string Load(platform::Error& err, const char* argv0 = "bin/fee-alert") {
    // The error goes out through err because the return value carries the output. err is
    // overwritten on each call, so a test may pass the same one again.
    testing::internal::CaptureStdout();
    err = conf::Load(argv0);
    return testing::internal::GetCapturedStdout();
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  fs::path old_cwd_;
};

// Starts with a UTF-8 byte order mark, ends its lines in CRLF and quotes a password that contains
// '#'. ReadsEveryRecord expects the first key to be found despite the mark, no carriage return or
// quote in a value, and the '#' kept.
const char kFull[] =
    "\xEF\xBB\xBF"
    "appname = fee-alert\r\n"
    "HTTPPort = 8601\r\n"
    "Redis_address = 127.0.0.1:6379\r\n"
    "Redis_password = \"p#ss\"\r\n"
    "Redis_dbNum = 2\r\n"
    "MysqlServer_UrlPort = 127.0.0.1:3306\r\n"
    "MysqlServer_Database = cold\r\n"
    "MysqlServer_Username = fee\r\n"
    "MysqlServer_Password = secret\r\n"
    "MysqlServer_MaxIdleConnections = 5\r\n"
    "MysqlServer_MaxOpenConnections = 50\r\n"
    "NatsServer_Url = 127.0.0.1:4222\r\n"
    "ChargeWorkers = 4\r\n";

TEST_F(ConfLoad, ReadsEveryRecord) {
  Write(dir() / "conf/app.conf", kFull);
  platform::Error err;
  EXPECT_EQ(Load(err), "");
  ASSERT_OK(err);
  EXPECT_EQ(conf::HTTPPort, 8601);
  EXPECT_EQ(conf::AppName, "fee-alert");
  EXPECT_EQ(conf::Redis_address, "127.0.0.1:6379");
  EXPECT_EQ(conf::Redis_password, "p#ss");
  EXPECT_EQ(conf::Redis_dbNum, "2");
  EXPECT_EQ(conf::MysqlServer_UrlPort, "127.0.0.1:3306");
  EXPECT_EQ(conf::MysqlServer_Database, "cold");
  EXPECT_EQ(conf::MysqlServer_Username, "fee");
  EXPECT_EQ(conf::MysqlServer_Password, "secret");
  EXPECT_EQ(conf::MysqlServer_MaxIdleConnections, 5);
  EXPECT_EQ(conf::MysqlServer_MaxOpenConnections, 50);
  EXPECT_EQ(conf::NatsServer_Url, "127.0.0.1:4222");
  EXPECT_EQ(conf::ChargeWorkers, 4);
  EXPECT_EQ(conf::HttpConfig().String("appname"), "fee-alert");
}

struct PortCase {
  const char* what;
  const char* env_mode;  // FEE_ALERT_RUNMODE, or nullptr
  const char* file;      // under conf/
  std::string content;
  // The expected conf::HTTPPort; 0 stands for a port that is missing or not an integer.
  int64_t port;
  const char* appname;
};

TEST_F(ConfLoad, PortAndNameByRunMode) {
  // A run mode picks the section whose values win over the top-level ones. In "env run mode" the
  // port comes from [dev], but the empty appname there leaves "top" in force. In "env wins over
  // file" the mode is test, which has no section, so the port stays 8080 although the file names
  // dev. "8080 # web" is not an integer, so that port is 0.
  const PortCase cases[] = {
      {"lower-case key", nullptr, "app.conf", "httpport = 8080\n", 8080, ""},
      {"capitals, no spaces", nullptr, "app.conf", "HTTPPORT=8080\n", 8080, ""},
      {"trailing comment", nullptr, "app.conf", "HTTPPort = 8080 # web\nappname = \"fee\"\n", 0,
       "fee"},
      {"env run mode", "dev", "dev.app.conf",
       "HTTPPort = 8080\nappname = top\n[dev]\nHTTPPort = 9090\nappname =\n", 9090, "top"},
      {"file run mode", nullptr, "app.conf",
       "RunMode = dev\nHTTPPort = 8080\nappname = top\n[dev]\nHTTPPort = 9090\nappname = d\n", 9090,
       "d"},
      {"run mode from prod section", nullptr, "app.conf",
       "HTTPPort = 8080\n[prod]\nRunMode = dev\n[dev]\nHTTPPort = 9090\n", 9090, ""},
      {"prod by default", nullptr, "app.conf", "HTTPPort = 8080\n[prod]\nHTTPPort = 7070\n", 7070,
       ""},
      {"env wins over file", "test", "test.app.conf",
       "RunMode = dev\nHTTPPort = 8080\n[dev]\nHTTPPort = 9090\n", 8080, ""},
      {"env fallback", nullptr, "app.conf", "appname = ${FEE_CONF_TEST_UNSET||fallback}\n", 0,
       "fallback"},
  };
  // The last case needs this variable unset to get the text after "||", whatever environment the
  // tests were started from.
  unsetenv("FEE_CONF_TEST_UNSET");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases use different file names, so a file of an earlier case must not be there for the
    // next one to find.
    fs::remove_all(dir() / "conf");
    Write(dir() / "conf" / c.file, c.content);
    if (c.env_mode) {
      setenv(conf::kRunModeEnv, c.env_mode, 1);
    } else {
      // Needed after a case that set a mode, since the environment outlives the loop's iteration.
      unsetenv(conf::kRunModeEnv);
    }
    platform::Error err;
    Load(err);
    ASSERT_OK(err);
    EXPECT_EQ(conf::HTTPPort, c.port);
    EXPECT_EQ(conf::AppName, c.appname);
  }
}

TEST_F(ConfLoad, BadLineIsTheError) {
  Write(dir() / "conf/app.conf", "HTTPPort = 8080\nRedis_address\n");
  platform::Error err;
  const std::string out = Load(err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read the content error: \"Redis_address\", should key = val");
  EXPECT_TRUE(err.Is(platform::ErrorCode::kConfig));
  EXPECT_NE(out.find("Redis_address"), std::string::npos);  // the HTTP layer's warning
}

// Our own integer settings are refused when they are not integers; the system's own keep reading
// such a value as 0.
TEST_F(ConfLoad, OwnIntegerSettingsThatAreNotIntegersAreTheError) {
  // Text that only begins like an integer is refused whole: "1.5", "2d", "1e3" and "60s" are not
  // cut to their leading digits, and a lone "-" has none. "-3" is an integer and an empty value
  // counts as not given, so neither is an error.
  const struct {
    std::string line;
    bool refused;
  } cases[] = {
      {"ChargeWorkers = abc", true},
      {"OutageWaitMinutes = 1.5", true},
      {"CatchUpDays = 2d", true},
      {"Redis_Timeout = five", true},
      {"MysqlServer_ConnectTimeout = 1e3", true},
      {"MysqlServer_ReadTimeout = 60s", true},
      {"MysqlServer_WriteTimeout = -", true},
      {"ChargeWorkers = -3", false},
      {"MysqlServer_ReadTimeout =", false},
      {"HTTPPort = abc", false},
      {"MysqlServer_MaxIdleConnections = x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Write(dir() / "conf/app.conf", "appname = fee-alert\n" + c.line + "\n");
    platform::Error err;
    Load(err);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.message();
    if (c.refused) {
      EXPECT_NE(err.message().find("not an integer"), std::string::npos);
      EXPECT_TRUE(err.Is(platform::ErrorCode::kConfig));
    }
  }
}

TEST_F(ConfLoad, FailingStatCountsAsPresent) {
  // With a plain file named conf, looking up conf/app.conf fails with "not a directory" instead of
  // "no such file". That must not count as absence: the good file under bin/ would then be loaded
  // and the error lost.
  Write(dir() / "conf", "a file where the directory should be\n");
  Write(dir() / "bin/conf/app.conf", "HTTPPort = 8080\n");
  platform::Error err;
  Load(err);
  EXPECT_TRUE(err);
}

TEST_F(ConfLoad, FallsBackToProgramDirectory) {
  testsupport::TempDir other;
  Write(other.path() / "bin/conf/app.conf", "HTTPPort = 7000\n");
  Write(dir() / "bin/conf/app.conf", "HTTPPort = 7001\n");
  // Nothing creates the program file itself; only the directory part of argv0 matters. An absolute
  // path leads to the other directory (7000), a relative one to bin/ under the working directory
  // (7001).
  const std::string absolute = (other.path() / "bin/fee-alert").string();
  const struct {
    std::string argv0;
    int64_t port;
  } cases[] = {{absolute, 7000}, {"bin/fee-alert", 7001}, {"./bin/../bin/fee-alert", 7001}};
  for (const auto& c : cases) {
    platform::Error err;
    const std::string out = Load(err, c.argv0.c_str());
    ASSERT_OK(err);
    EXPECT_EQ(conf::HTTPPort, c.port) << c.argv0;
    // The working directory has no conf/app.conf, so the HTTP layer warns all the same.
    EXPECT_NE(out.find("loading the global configuration failed"), std::string::npos);
  }
}

TEST_F(ConfLoad, NoFileGivesEmptySettings) {
  // The full file is loaded first so that the variables hold other values; the second load has to
  // reset them, not just leave them alone.
  Write(dir() / "conf/app.conf", kFull);
  platform::Error err;
  Load(err);
  ASSERT_OK(err);
  fs::remove(dir() / "conf/app.conf");
  const std::string out = Load(err, "fee-alert");
  ASSERT_OK(err);
  // One newline means that the warning is the only line printed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("loading the global configuration failed"), std::string::npos);
  EXPECT_EQ(conf::HTTPPort, 0);
  EXPECT_EQ(conf::AppName, "");
  EXPECT_EQ(conf::Redis_password, "");
  EXPECT_EQ(conf::MysqlServer_MaxOpenConnections, 0);
  EXPECT_EQ(conf::NatsServer_Url, "");
  EXPECT_EQ(conf::ChargeWorkers, 1);
}

// Every declared setting that is missing, empty or (ours) 0 or less takes its declared default,
// whatever the variable held before.
TEST_F(ConfLoad, MissingEmptyOrNonPositiveSettingsTakeTheirDefaults) {
  // Three files are tried: one with no declared setting filled in, one with each key present but
  // empty, and one that gives the Count settings -2 and leaves the others empty.
  std::string empty, non_positive;
  for (const conf::Setting& s : conf::kSettings) {
    empty += std::string(s.key) + " =\n";
    non_positive += std::string(s.key) + (s.kind == conf::Kind::Count ? " = -2\n" : " =\n");
  }
  for (const std::string& file : {std::string("appname =\n"), empty, non_positive}) {
    SCOPED_TRACE(file);
    for (const conf::Setting& s : conf::kSettings) {
      // Marker values: a variable that Load leaves untouched keeps its marker and fails the
      // comparison below.
      if (s.number) *s.number = 12345;
      if (s.text) *s.text = "before";
    }
    Write(dir() / "conf/app.conf", file);
    platform::Error err;
    Load(err);
    ASSERT_OK(err);
    for (const conf::Setting& s : conf::kSettings) {
      if (s.number) {
        EXPECT_EQ(*s.number, s.number_default) << s.key;
      } else if (s.text) {
        EXPECT_EQ(*s.text, s.text_default) << s.key;
      }
    }
  }
}

TEST_F(ConfLoad, RunModeFileWithoutGlobalFileWarns) {
  setenv(conf::kRunModeEnv, "dev", 1);
  Write(dir() / "conf/dev.app.conf", "HTTPPort = 8080\n");
  platform::Error err;
  const std::string out = Load(err);
  ASSERT_OK(err);
  EXPECT_EQ(conf::HTTPPort, 8080);
  EXPECT_NE(out.find("loading the global configuration failed"), std::string::npos);
}

TEST_F(ConfLoad, SecondFileFeedsOnlyTheHttpLayer) {
  Write(dir() / "conf/app.conf", "HTTPPort = 8080\nChargeWorkers = 0\n");
  Write(dir() / "a/conf/app.conf", "HTTPPort = 9999\n");
  platform::Error err;
  Load(err);
  ASSERT_OK(err);
  EXPECT_EQ(conf::HTTPPort, 8080);
  EXPECT_EQ(conf::ChargeWorkers, 1);
  EXPECT_EQ(conf::HttpConfig().Int("HTTPPort").first, 9999);

  // A bad line in the second file is neither an error nor a warning: the HTTP layer goes back to
  // the first file's 8080.
  Write(dir() / "a/conf/app.conf", "not a setting\n");
  const std::string out = Load(err);
  ASSERT_OK(err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(conf::HTTPPort, 8080);
  EXPECT_EQ(conf::HttpConfig().Int("HTTPPort").first, 8080);
}

}  // namespace
