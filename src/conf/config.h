#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/ini/ini.h"

namespace conf {

// The settings (these twelve, then the optional ones below), written once by Load() during
// start-up before any other thread exists, read-only afterwards (no lock needed).
extern int64_t HTTPPort;
extern std::string AppName;
extern std::string Redis_address;
extern std::string Redis_password;
extern std::string Redis_dbNum;
extern std::string MysqlServer_UrlPort;
extern std::string MysqlServer_Database;
extern std::string MysqlServer_Username;
extern std::string MysqlServer_Password;
extern int64_t MysqlServer_MaxIdleConnections;
extern int64_t MysqlServer_MaxOpenConnections;
extern std::string NatsServer_Url;

// Optional, Redis Sentinel: "host:port,..." of the Sentinels to ask for the master's address
// instead of using Redis_address (empty, the default: no Sentinel), and the master's name there
// (missing or empty: "mymaster", Sentinel's own example name).
extern std::string Redis_sentinels;
extern std::string Redis_master_name;
// Optional: how many companies a charging run handles at once (missing, 0 or less: 1).
extern int64_t ChargeWorkers;
// Optional: host:port of the listener for /metrics and /healthz (empty: none).
extern std::string MetricsAddr;

// Optional bounds on waiting for a server that does not answer, in seconds (missing, 0 or
// less: the default in brackets): MySQL connect [10], read [60] and write [60] of a statement,
// and every Redis connect or command [5]. Past them the operation fails as a broken link does.
extern int64_t MysqlServer_ConnectTimeout;
extern int64_t MysqlServer_ReadTimeout;
extern int64_t MysqlServer_WriteTimeout;
extern int64_t Redis_Timeout;

// Optional: how long a charging run waits, in all, for an unreachable database before it gives
// up on the current outage, in minutes (missing, 0 or less: 10).
extern int64_t OutageWaitMinutes;
// Optional: the pauses in minutes before the service runs a day again whose run left companies
// failed or warnings not sent, comma-separated; the last repeats until the day is clean or the
// next daily run starts (missing or empty: "5,15,60"; "0" turns re-runs off).
extern std::string RerunMinutes;
// Optional: at start and after each daily run, charge each of the last N complete days that
// is not charged yet, oldest first (missing, 0 or less: 0, none).
extern int64_t CatchUpDays;

// Finds and reads the configuration file and sets the variables above, in table order.
// The file is conf/app.conf, or conf/<M>.app.conf when FEE_ALERT_RUNMODE holds M; it is
// looked for under the working directory, then under the directory of argv0 (made absolute
// against the working directory). No file at all leaves every setting empty or 0. Then
// a/conf/app.conf under the working directory, when it exists and parses, becomes the HTTP
// layer's configuration (never the settings above). Returns the error of an unreadable or
// unparsable file, or of an unknown working directory; the caller stops the process.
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
