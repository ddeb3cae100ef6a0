#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/ini/ini.h"

namespace conf {

// The settings' values, one variable each (the system's names; key, default and meaning in
// kSettings, conf/settings.h). Each holds its default until Load() writes it during start-up,
// before any other thread exists; read-only afterwards (no lock needed). The start-up (the
// models' connections and caches, NATS, the HTTP layer, main) and --check-config read them here;
// the charging run takes its own as a value (ops::Run_Options) and reads none.
extern int64_t HTTPPort;
extern std::string AppName;
extern std::string Redis_address;
extern std::string Redis_password;
extern std::string Redis_dbNum;
extern std::string Redis_sentinels;
extern std::string Redis_master_name;
extern std::string MysqlServer_UrlPort;
extern std::string MysqlServer_Database;
extern std::string MysqlServer_Username;
extern std::string MysqlServer_Password;
extern int64_t MysqlServer_MaxIdleConnections;
extern int64_t MysqlServer_MaxOpenConnections;
extern std::string NatsServer_Url;
extern int64_t ChargeWorkers;
extern std::string MetricsAddr;
extern int64_t MysqlServer_ConnectTimeout;
extern int64_t MysqlServer_ReadTimeout;
extern int64_t MysqlServer_WriteTimeout;
extern int64_t Redis_Timeout;
extern int64_t OutageWaitMinutes;
extern std::string RerunMinutes;
extern int64_t CatchUpDays;

// Finds and reads the configuration file and sets the variables above by kSettings.
// The file is conf/app.conf, or conf/<M>.app.conf when FEE_ALERT_RUNMODE holds M; it is
// looked for under the working directory, then under the directory of argv0 (made absolute
// against the working directory). No file at all gives every setting its default. Then
// a/conf/app.conf under the working directory, when it exists and parses, becomes the HTTP
// layer's configuration (never the settings above). Returns the error of an unreadable or
// unparsable file, of a Count setting that is not an integer, or of an unknown working
// directory; the caller stops the process.
platform::Error Load(const char* argv0);

// The configuration the HTTP layer takes its own settings from: the parsed file of Load(),
// or a/conf/app.conf when that replaced it. Written only by Load().
const platform::ini::Config& HttpConfig();

// The configuration the settings above were read from (with the run mode in force), and its
// path ("" when no file was found). Written only by Load().
const platform::ini::Config& SettingsConfig();
const std::string& SettingsFile();

// The name of the HTTP layer's run-mode environment variable.
inline constexpr const char* kRunModeEnv = "FEE_ALERT_RUNMODE";

}  // namespace conf
