#include "conf/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace conf {

int64_t HTTPPort = 0;
std::string AppName;
std::string Redis_address;
std::string Redis_password;
std::string Redis_dbNum;
std::string Redis_sentinels;
std::string Redis_master_name;
std::string MysqlServer_UrlPort;
std::string MysqlServer_Database;
std::string MysqlServer_Username;
std::string MysqlServer_Password;
int64_t MysqlServer_MaxIdleConnections = 0;
int64_t MysqlServer_MaxOpenConnections = 0;
std::string NatsServer_Url;
int64_t ChargeWorkers = 1;
std::string MetricsAddr;
int64_t MysqlServer_ConnectTimeout = 10;
int64_t MysqlServer_ReadTimeout = 60;
int64_t MysqlServer_WriteTimeout = 60;
int64_t Redis_Timeout = 5;
int64_t OutageWaitMinutes = 10;
std::string RerunMinutes = "5,15,60";
int64_t CatchUpDays = 0;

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

// Our own integer settings: a value that is not an integer is refused, not read as 0 (the
// system's own keys keep their reading).
constexpr const char* kOwnIntegerKeys[] = {
    "ChargeWorkers",
    "OutageWaitMinutes",
    "CatchUpDays",
    "Redis_Timeout",
    "MysqlServer_ConnectTimeout",
    "MysqlServer_ReadTimeout",
    "MysqlServer_WriteTimeout",
};

platform::Error CheckOwnIntegers(const platform::ini::Config& c) {
  for (const char* key : kOwnIntegerKeys) {
    const std::string text = c.String(key);
    if (!text.empty() && !c.Int(key).second) {
      return platform::Error(std::string(key) + " = " + text + ": not an integer");
    }
  }
  return platform::Error();
}

void ReadSettings(const platform::ini::Config& c) {
  HTTPPort = c.Int("HTTPPort").first;
  AppName = c.String("appname");
  Redis_address = c.String("Redis_address");
  Redis_password = c.String("Redis_password");
  Redis_dbNum = c.String("Redis_dbNum");
  Redis_sentinels = c.String("Redis_sentinels");
  Redis_master_name = c.String("Redis_master_name");
  if (Redis_master_name.empty()) Redis_master_name = "mymaster";
  MysqlServer_UrlPort = c.String("MysqlServer_UrlPort");
  MysqlServer_Database = c.String("MysqlServer_Database");
  MysqlServer_Username = c.String("MysqlServer_Username");
  MysqlServer_Password = c.String("MysqlServer_Password");
  MysqlServer_MaxIdleConnections = c.Int("MysqlServer_MaxIdleConnections").first;
  MysqlServer_MaxOpenConnections = c.Int("MysqlServer_MaxOpenConnections").first;
  NatsServer_Url = c.String("NatsServer_Url");
  const int64_t workers = c.Int("ChargeWorkers").first;
  ChargeWorkers = workers > 0 ? workers : 1;
  MetricsAddr = c.String("MetricsAddr");
  auto positive = [&c](const char* key, int64_t fallback) {
    const int64_t v = c.Int(key).first;
    return v > 0 ? v : fallback;
  };
  MysqlServer_ConnectTimeout = positive("MysqlServer_ConnectTimeout", 10);
  MysqlServer_ReadTimeout = positive("MysqlServer_ReadTimeout", 60);
  MysqlServer_WriteTimeout = positive("MysqlServer_WriteTimeout", 60);
  Redis_Timeout = positive("Redis_Timeout", 5);
  OutageWaitMinutes = positive("OutageWaitMinutes", 10);
  RerunMinutes = c.String("RerunMinutes");
  if (RerunMinutes.empty()) RerunMinutes = "5,15,60";
  CatchUpDays = positive("CatchUpDays", 0);
}

}  // namespace

const platform::ini::Config& HttpConfig() { return HttpConfigSlot(); }
const platform::ini::Config& SettingsConfig() { return SettingsConfigSlot(); }
const std::string& SettingsFile() { return SettingsFileSlot(); }

platform::Error Load(const char* argv0) {
  std::string cwd;
  if (!WorkingDirectory(cwd)) {
    return platform::Error(std::string("cannot determine the working directory: ") +
                           std::strerror(errno));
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
