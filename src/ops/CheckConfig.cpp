#include "ops/CheckConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "conf/settings.h"
#include "models/Orm.h"
#include "ops/Health.h"
#include "platform/base/local_time.h"
#include "platform/bus/connection.h"
#include "platform/cache/probe.h"
#include "platform/sql/probe.h"

namespace ops {

namespace {

constexpr std::chrono::seconds kTimeout{3};

// A setting as the service holds it now.
struct Setting {
  const conf::Setting& d;
  std::string value;
  const char* when_missing;  // nullptr: required, the service cannot do without it
  // The HTTP layer's own settings come from a/conf/app.conf when that file replaced the first.
  const platform::ini::Config* from;
};

std::vector<Setting> Settings() {
  std::vector<Setting> out;
  for (const conf::Setting& d : conf::kSettings) {
    const bool http_layer = !d.number && !d.text;
    const platform::ini::Config& from = http_layer ? conf::HttpConfig() : conf::SettingsConfig();
    std::string value = d.number ? std::to_string(*d.number)
                        : d.text ? *d.text
                                 : from.String(d.key);
    out.push_back({d, std::move(value), conf::Required(d) ? nullptr : d.shown_default, &from});
  }
  return out;
}

std::string SetOrEmpty(std::string_view secret) { return secret.empty() ? "(empty)" : "(set)"; }

// Each of the comma-separated addresses with the password of its user part as set or empty:
// "user:pass@host" -> "user:(set)@host"; a user part without ":" is a password alone (a NATS
// token), all of it shown so, as is every user part when whole_user is true (Redis takes all of
// "redis://<password>@host" as the password).
std::string MaskedAddresses(std::string_view value, bool whole_user = false) {
  std::string out;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view one = value.substr(0, comma);
    const size_t scheme = one.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t at = one.rfind('@');
    if (at != std::string_view::npos && at >= from) {
      const std::string_view user = one.substr(from, at - from);
      const size_t colon = user.find(':');
      out.append(one.substr(0, from));
      if (colon == std::string_view::npos || whole_user) {
        out.append(SetOrEmpty(user));
      } else {
        out.append(user.substr(0, colon + 1)).append(SetOrEmpty(user.substr(colon + 1)));
      }
      out.append(one.substr(at));
    } else {
      out.append(one);
    }
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool Numeric(conf::Kind kind) { return kind == conf::Kind::Integer || kind == conf::Kind::Count; }

std::string Shown(const Setting& s) {
  if (s.d.kind == conf::Kind::Secret) return SetOrEmpty(s.value);
  if (s.value.empty()) return "\"\"";
  if (s.d.kind == conf::Kind::Address) {
    return "\"" + MaskedAddresses(s.value, s.d.text == &conf::Redis_address) + "\"";
  }
  return Numeric(s.d.kind) ? s.value : "\"" + s.value + "\"";
}

std::string OriginText(const Setting& s) {
  const auto where = s.from->Where(s.d.key, Numeric(s.d.kind));
  if (!where) {
    return std::string("not set (") + (s.when_missing ? s.when_missing : "required") + ")";
  }
  std::string t = "file " + where->file + " [" + where->section + "]";
  if (!where->env.empty()) {
    const char* v = std::getenv(where->env.c_str());
    if (where->fallback) {
      t = "fallback of ${" + where->env + "||...}, " + where->env + (v ? " empty" : " unset") +
          ", " + t;
    } else {
      t = std::string("environment ") + where->env + (v ? "" : " (unset)") + ", " + t;
    }
  }
  return t;
}

// What the service could not work with: a required setting missing or empty, an integer that
// is not one (in the run-mode section or the top level: the service would silently take
// another value). One line each; "" when the setting is fine.
std::string SettingProblem(const Setting& s) {
  if (!s.when_missing && s.value.empty()) {
    return s.from->Where(s.d.key, false) ? "empty, but required" : "missing, but required";
  }
  if (!Numeric(s.d.kind)) return "";
  for (const std::string& section : {s.from->run_mode(), std::string("default")}) {
    if (section.empty()) continue;
    const auto raw = s.from->Get(section, s.d.key);
    if (raw && !raw->empty() && !platform::ini::ParseInt(*raw).second) {
      return "not an integer: \"" + *raw + "\" in [" + section + "]";
    }
  }
  if (s.d.number == &conf::HTTPPort && (conf::HTTPPort < 0 || conf::HTTPPort > 65535)) {
    return "not a port number (0 to 65535): " + s.value;
  }
  return "";
}

// Whether the service could write the log file: the file itself (never a link: the service does
// not follow one), or the nearest directory above it that exists, which the service would
// create the rest in. Creates nothing.
std::string LogFileProblem(const std::filesystem::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link, which the service does not follow";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::string("not writable: ") + std::strerror(errno);
    }
    return "";
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::strerror(errno);
  for (std::filesystem::path dir = file.parent_path();; dir = dir.parent_path()) {
    const std::filesystem::path shown = dir.empty() ? "." : dir;
    if (::stat(shown.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return shown.string() + " is not a directory";
      if (::faccessat(AT_FDCWD, shown.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return shown.string() + " is not writable: " + std::strerror(errno);
      }
      return "";
    }
    if ((errno != ENOENT && errno != ENOTDIR) || dir.empty()) {
      return shown.string() + ": " + std::strerror(errno);
    }
  }
}

// At least one blank after s, however long it is.
std::string Pad(std::string s, size_t width) {
  s.append(s.size() < width ? width - s.size() : 1, ' ');
  return s;
}

std::string Quote(const std::string& name) { return "`" + name + "`"; }

std::string MonthTable(std::time_t t) {
  const std::tm tm = platform::LocalTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "warning_sand_%d%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void Line(const std::string& text) { out_ << text << "\n"; }
  void Check(const std::string& what, const std::string& err) {
    out_ << "  " << Pad(what, 34) << (err.empty() ? "OK" : "FAILED: " + err) << "\n";
    if (!err.empty()) ++problems_;
  }
  void Problem() { ++problems_; }
  int problems() const { return problems_; }

 private:
  std::ostream& out_;
  int problems_ = 0;
};

// Any column will do for an UPDATE that changes nothing; not every table has `ID`.
std::string FirstColumn(platform::sql::Probe& db, const std::string& table) {
  auto r = db.Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = '" +
      table + "' ORDER BY ORDINAL_POSITION LIMIT 1");
  if (r.err || r.rows.empty() || !r.rows[0].begin()->second) return "ID";
  return *r.rows[0].begin()->second;
}

// Read and write rights on the service's tables, proven by statements that touch no row
// (LIMIT 0, WHERE 1=0) inside a transaction that is rolled back.
void CheckTables(platform::sql::Probe& db, Report& r) {
  const std::string& schema = conf::MysqlServer_Database;
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> tables = {"admin",
                                     "company",
                                     "company_bill",
                                     "company_notice",
                                     "device",
                                     "fee_alert_charge_day",
                                     "fee_alert_run",
                                     "warning",
                                     "warning_delivery",
                                     "warning_delivery_claim",
                                     "warning_delivery_stored",
                                     "warning_sand",
                                     "warning_type"};
  // The notice tables of this month (notices are written there) and of yesterday's (the run
  // counts that day).
  for (const std::string& t : {MonthTable(now - 24 * 3600), MonthTable(now)}) {
    if (tables.back() != t) tables.push_back(t);
  }
  auto existing =
      db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  if (existing.err) {
    r.Check("tables", existing.err.message());
    return;
  }
  auto exists = [&](const std::string& t) {
    for (const auto& row : existing.rows) {
      if (row.at("TABLE_NAME") == t) return true;
    }
    return false;
  };
  bool missing = false;
  for (const std::string& t : tables) {
    if (!exists(t)) {
      r.Line("  " + Pad(t, 34) + "missing (the service creates it)");
      missing = true;
      continue;
    }
    std::string err;
    if (auto e = db.Query("SELECT * FROM " + Quote(t) + " LIMIT 0").err) {
      err = "read: " + e.message();
    } else if (auto e = db.Exec("START TRANSACTION")) {
      err = e.message();
    } else {
      if (auto e =
              db.Exec("INSERT INTO " + Quote(t) + " SELECT * FROM " + Quote(t) + " WHERE 1=0")) {
        err = "insert: " + e.message();
      } else if (auto e = db.Exec("UPDATE " + Quote(t) + " SET " + Quote(FirstColumn(db, t)) +
                                  " = " + Quote(FirstColumn(db, t)) + " WHERE 1=0")) {
        err = "update: " + e.message();
      }
      (void)db.Exec("ROLLBACK");  // nothing was written; the link closes with the check
    }
    r.Check(t + " read/write", err);
  }
  // New monthly tables are created on their first notice, missing tables at start: CREATE is
  // needed on the database, from a global or a database grant.
  auto privs = db.Query(
      "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE PRIVILEGE_TYPE = "
      "'CREATE' UNION SELECT PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES WHERE "
      "PRIVILEGE_TYPE = 'CREATE' AND DATABASE() LIKE TABLE_SCHEMA");
  if (privs.err) {
    r.Check("CREATE on " + schema, privs.err.message());
  } else {
    r.Check("CREATE on " + schema, privs.rows.empty() ? std::string("no CREATE privilege") +
                                                            (missing ? " (tables are missing)" : "")
                                                      : "");
  }
}

}  // namespace

int Check_Config(const char* argv0, std::ostream& out) {
  Report r(out);
  if (platform::Error err = conf::Load(argv0)) {
    r.Line("configuration: FAILED: " + err.message());
    r.Line("result: FAILED (the service would not start: exit status 2)");
    return 1;
  }
  const char* mode_env = std::getenv(conf::kRunModeEnv);
  const std::string& mode = conf::SettingsConfig().run_mode();
  if (conf::SettingsFile().empty()) {
    r.Line(
        "configuration: no conf/app.conf under the working directory or the program's "
        "directory: every setting is empty");
    r.Problem();
  } else {
    r.Line("configuration: " + conf::SettingsFile());
  }
  r.Line("run mode: " + mode +
         (mode_env && *mode_env ? std::string(" (") + conf::kRunModeEnv + ")"
                                : std::string(" (section [") + mode + "] before the top level)"));
  r.Line("settings:");
  const std::vector<Setting> settings = Settings();
  for (const Setting& s : settings) {
    r.Line("  " + Pad(s.d.key, 32) + Pad(Shown(s), 24) + OriginText(s));
  }
  for (const Setting& s : settings) {
    if (const std::string problem = SettingProblem(s); !problem.empty()) r.Check(s.d.key, problem);
  }

  r.Line("log files:");
  for (const char* file : {"logs/logx/logx.log", "logs/logxE/logx.log"}) {
    r.Check(file, LogFileProblem(file));
  }

  r.Line("servers:");
  const platform::sql::Options mysql = models::Mysql_Options();
  // Each server of a list on its own line: a cluster node that is down shows here, not first
  // in the night's run.
  std::unique_ptr<platform::sql::Probe> db;
  for (size_t i = 0; i <= mysql.more_hosts.size(); ++i) {
    platform::sql::Options one = mysql;
    one.more_hosts.clear();
    if (i > 0) {
      one.host = mysql.more_hosts[i - 1].host;
      one.port = mysql.more_hosts[i - 1].port;
    }
    auto [node, node_err] = platform::sql::Probe::Open(one, kTimeout);
    r.Check("mysql " + one.host + ":" + std::to_string(one.port) + " as " + mysql.user,
            node_err.message());
    if (!db) db = std::move(node);
  }

  const platform::cache::Settings redis = Redis_Settings();
  std::string redis_name = redis.conn;
  if (!redis.sentinels.empty()) {
    auto [master, master_err] = platform::cache::MasterAddress(redis, kTimeout);
    redis_name = "master " + redis.master_name + " (" + (master_err ? "unknown" : master) +
                 ") of Sentinel " + MaskedAddresses(conf::Redis_sentinels);
  }
  r.Check("redis " + redis_name + " db " + std::to_string(redis.db_num),
          platform::cache::Ping(redis, kTimeout).message());

  platform::bus::Options nats_options;
  nats_options.allow_reconnect = false;
  nats_options.max_reconnect = 0;
  auto [nats, nats_err] =
      platform::bus::Connection::Connect("nats://" + conf::NatsServer_Url, nats_options);
  if (!nats_err) nats_err = nats->Flush(kTimeout);
  r.Check("nats nats://" + MaskedAddresses(conf::NatsServer_Url), nats_err.message());
  nats.reset();

  if (db) {
    r.Line("tables of " + (mysql.database.empty() ? std::string("(no database)") : mysql.database) +
           ":");
    CheckTables(*db, r);
  }

  if (r.problems() == 0) {
    r.Line("result: OK");
    return 0;
  }
  r.Line("result: FAILED (" + std::to_string(r.problems()) + " problem" +
         (r.problems() == 1 ? "" : "s") + ")");
  return 1;
}

}  // namespace ops
