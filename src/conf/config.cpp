#include "conf/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "conf/settings.h"

namespace conf {

// Each starts as its declared default, before main (tests that never load a file rely on it).
int64_t HTTPPort = Declared(HTTPPort).number_default;
std::string AppName = Declared(AppName).text_default;
std::string Redis_address = Declared(Redis_address).text_default;
std::string Redis_password = Declared(Redis_password).text_default;
std::string Redis_dbNum = Declared(Redis_dbNum).text_default;
std::string Redis_sentinels = Declared(Redis_sentinels).text_default;
std::string Redis_master_name = Declared(Redis_master_name).text_default;
std::string MysqlServer_UrlPort = Declared(MysqlServer_UrlPort).text_default;
std::string MysqlServer_Database = Declared(MysqlServer_Database).text_default;
std::string MysqlServer_Username = Declared(MysqlServer_Username).text_default;
std::string MysqlServer_Password = Declared(MysqlServer_Password).text_default;
int64_t MysqlServer_MaxIdleConnections = Declared(MysqlServer_MaxIdleConnections).number_default;
int64_t MysqlServer_MaxOpenConnections = Declared(MysqlServer_MaxOpenConnections).number_default;
std::string NatsServer_Url = Declared(NatsServer_Url).text_default;
int64_t ChargeWorkers = Declared(ChargeWorkers).number_default;
std::string MetricsAddr = Declared(MetricsAddr).text_default;
int64_t MysqlServer_ConnectTimeout = Declared(MysqlServer_ConnectTimeout).number_default;
int64_t MysqlServer_ReadTimeout = Declared(MysqlServer_ReadTimeout).number_default;
int64_t MysqlServer_WriteTimeout = Declared(MysqlServer_WriteTimeout).number_default;
int64_t Redis_Timeout = Declared(Redis_Timeout).number_default;
int64_t OutageWaitMinutes = Declared(OutageWaitMinutes).number_default;
std::string RerunMinutes = Declared(RerunMinutes).text_default;
int64_t CatchUpDays = Declared(CatchUpDays).number_default;

namespace {

// Written by Load() on the start-up thread only, read afterwards without a lock.
platform::ini::Config& HttpConfigSlot() {
  static platform::ini::Config config;
  return config;
}
platform::ini::Config& SettingsConfigSlot() {
  static platform::ini::Config config;
  return config;
}
std::string& SettingsFileSlot() {
  static std::string path;
  return path;
}

// Only "does not exist" makes a path absent; any other failure of stat (permission, a file
// where a directory should be) counts as present, so that reading it reports the problem.
bool Absent(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool WorkingDirectory(std::string& out) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  out = cwd.string();
  return true;
}

// The directory part of argv0, absolute against cwd: a program found through the search path
// has no directory part and so gives cwd itself.
std::string ProgramDirectory(const std::string& cwd, const char* argv0) {
  std::filesystem::path dir = std::filesystem::path(argv0 ? argv0 : "").parent_path();
  std::string out = (std::filesystem::path(cwd) / dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Our own integer settings (Count): a value that is not an integer is refused, not read as 0
// (the system's own keys keep their reading).
platform::Error CheckOwnIntegers(const platform::ini::Config& c) {
  for (const Setting& s : kSettings) {
    if (s.kind != Kind::Count) continue;
    const std::string text = c.String(s.key);
    if (!text.empty() && !c.Int(s.key).second) {
      return platform::Error(std::string(s.key) + " = " + text + ": not an integer",
                             platform::ErrorCode::kConfig);
    }
  }
  return platform::Error();
}

void ReadSettings(const platform::ini::Config& c) {
  for (const Setting& s : kSettings) {
    if (s.number) {
      const int64_t v = c.String(s.key).empty() ? s.number_default : c.Int(s.key).first;
      *s.number = s.kind == Kind::Count && v <= 0 ? s.number_default : v;
    } else if (s.text) {
      const std::string v = c.String(s.key);
      *s.text = v.empty() ? s.text_default : v;
    }
  }
}

}  // namespace

const platform::ini::Config& HttpConfig() { return HttpConfigSlot(); }
const platform::ini::Config& SettingsConfig() { return SettingsConfigSlot(); }
const std::string& SettingsFile() { return SettingsFileSlot(); }

platform::Error Load(const char* argv0) {
  std::string cwd;
  if (!WorkingDirectory(cwd)) {
    return platform::Error(
        std::string("cannot determine the working directory: ") + std::strerror(errno),
        platform::ErrorCode::kConfig);
  }
  const char* env = std::getenv(kRunModeEnv);
  const std::string env_mode = env ? env : "";
  const std::string file_name = env_mode.empty() ? "app.conf" : env_mode + ".app.conf";

  // The HTTP layer always tries the working directory's conf/app.conf first and only warns.
  const std::string global_path = cwd + "/conf/app.conf";
  platform::ini::Config global;
  const platform::Error global_err = global.Load(global_path);
  if (global_err) {
    std::cout << "warning: loading the global configuration failed: " << global_err.message()
              << std::endl;
  }

  std::string path = cwd + "/conf/" + file_name;
  if (Absent(path)) path = ProgramDirectory(cwd, argv0) + "/conf/" + file_name;

  platform::ini::Config config;
  if (!Absent(path)) {
    if (path == global_path && !global_err) {
      config = global;
    } else if (platform::Error err = config.Load(path)) {
      return err;
    }
  }

  std::string mode = env_mode;
  if (mode.empty()) {
    config.set_run_mode("prod");
    mode = config.String("RunMode");
    if (mode.empty()) mode = "prod";
  }
  config.set_run_mode(mode);
  if (platform::Error err = CheckOwnIntegers(config)) return err;
  ReadSettings(config);
  HttpConfigSlot() = config;
  SettingsConfigSlot() = config;
  SettingsFileSlot() = Absent(path) ? std::string() : path;

  const std::string second = cwd + "/a/conf/app.conf";
  if (!Absent(second)) {
    platform::ini::Config http;
    if (!http.Load(second)) {
      http.set_run_mode(mode);
      HttpConfigSlot() = std::move(http);
    }
  }
  return platform::Error();
}

}  // namespace conf
