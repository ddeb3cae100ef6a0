/*
 * Gives tests databases, directories and a time zone of their own on top of shared servers.
 * RequireServices reads the env file once, Conn takes its address and login from there, and every
 * TestDatabase call opens a Conn, runs one statement and closes it. Session state such as a
 * temporary table, a user variable or an open transaction is therefore lost between calls.
 * TestDatabase, TempDir and ScopedTz undo their effect in their destructors.
 */
#include "support/test_env.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/base/local_time.h"

namespace testsupport {
namespace {

// Splits at the first '=', so "A=b=c" gives the value "b=c"; nothing is trimmed or unquoted, and a
// repeated key keeps its last value. An unreadable file gives an empty map, which RequireServices
// reports as missing.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// One connection for one scope. An empty db selects no database, which TestDatabase needs while
// creating or dropping its own.
struct Conn {
  MYSQL* m = nullptr;
  explicit Conn(const std::string& db) {
    const Services& s = RequireServices();
    m = mysql_init(nullptr);
    if (!mysql_real_connect(m, s.mysql_host.c_str(), s.mysql_user.c_str(), s.mysql_password.c_str(),
                            db.empty() ? nullptr : db.c_str(), s.mysql_port, nullptr, 0)) {
      // The message belongs to the handle, so it is copied before the close. The destructor does
      // not run after a throwing constructor, hence the close here.
      std::string err = mysql_error(m);
      mysql_close(m);
      m = nullptr;
      throw std::runtime_error("test mysql connect: " + err);
    }
    mysql_set_character_set(m, "utf8mb4");
  }
  ~Conn() {
    if (m) mysql_close(m);
  }
  void Exec(const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("test sql failed: " + sql + ": " + mysql_error(m));
    }
    MYSQL_RES* r = mysql_store_result(m);
    if (r) mysql_free_result(r);
  }
  // For the rows (1, 2) and (3, 4) this gives "1" with first_only, else "1|2\n3|4".
  std::string Rows(const std::string& sql, bool first_only) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("test sql failed: " + sql + ": " + mysql_error(m));
    }
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) return "";
    std::string out;
    unsigned n = mysql_num_fields(r);
    bool first_row = true;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* lens = mysql_fetch_lengths(r);
      if (!first_row) out += "\n";
      first_row = false;
      for (unsigned i = 0; i < n; ++i) {
        if (i && !first_only) out += "|";
        // The explicit length keeps values that contain zero bytes whole.
        out += row[i] ? std::string(row[i], lens[i]) : "NULL";
        if (first_only) break;
      }
      if (first_only) break;
    }
    mysql_free_result(r);
    return out;
  }
};

}  // namespace

const Services& RequireServices() {
  static std::once_flag once;
  static Services services;
  static std::string error;
  // The lambda stores the failure instead of throwing, because a throw would leave the flag unset
  // and repeat the read. The first outcome holds for the whole process, even if the file appears
  // later.
  std::call_once(once, [] {
    const char* p = std::getenv("FEE_TEST_ENV");
    std::string path = p && *p ? p : std::string(FEE_SOURCE_DIR) + "/.fee-test/services.env";
    auto env = ReadEnvFile(path);
    if (env.empty()) {
      error = "no test servers: run scripts/test-services start (env file " + path + " missing)";
      return;
    }
    services.mysql_host = env["FEE_MYSQL_HOST"];
    services.mysql_port = std::atoi(env["FEE_MYSQL_PORT"].c_str());
    services.mysql_user = env["FEE_MYSQL_USER"];
    services.mysql_password = env["FEE_MYSQL_PASSWORD"];
    services.mysql_socket = env["FEE_MYSQL_SOCKET"];
    services.redis_host = env["FEE_REDIS_HOST"];
    services.redis_port = std::atoi(env["FEE_REDIS_PORT"].c_str());
    services.nats_host = env["FEE_NATS_HOST"];
    services.nats_port = std::atoi(env["FEE_NATS_PORT"].c_str());
  });
  if (!error.empty()) throw std::runtime_error(error);
  return services;
}

// The pid separates running processes, the seed guards against a reused pid, and the counter
// separates calls. Pid 812, seed 1234567 and the first call give "812_34567_0" after the prefix.
std::string UniqueId(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned seed = std::random_device{}();
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(seed % 100000) + "_" +
         std::to_string(counter++);
}

TestDatabase::TestDatabase() : name_(UniqueId("feetest_")) {
  Conn c("");
  c.Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
}

TestDatabase::~TestDatabase() {
  // An exception leaving a destructor would end the program, so a failed drop is ignored and the
  // database stays behind.
  try {
    Conn c("");
    c.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (...) {
  }
}

void TestDatabase::Exec(const std::string& sql) const {
  Conn c(name_);
  c.Exec(sql);
}

std::string TestDatabase::Scalar(const std::string& sql) const {
  Conn c(name_);
  return c.Rows(sql, true);
}

std::string TestDatabase::Rows(const std::string& sql) const {
  Conn c(name_);
  return c.Rows(sql, false);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fee-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedTz::ScopedTz(const char* zone) {
  // Copied, since setenv may invalidate the pointer from getenv. TZ is process-wide, so nested
  // scopes must end in reverse order.
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

platform::TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s) {
  // A time that LocalMktime cannot convert becomes -1, one second before the epoch.
  return std::chrono::system_clock::from_time_t(
      platform::LocalMktime(y, mo, d, h, mi, s).value_or(-1));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SqlQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash must be escaped too, or a trailing one would swallow the closing quote.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::filesystem::path BinaryDir() { return FEE_BINARY_DIR; }
std::filesystem::path SourceDir() { return FEE_SOURCE_DIR; }

}  // namespace testsupport
