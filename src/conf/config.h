#pragma once

#include <cstdint>
#include <string>

namespace conf {

// The twelve settings, written once by Load() during start-up before any other thread
// exists, read-only afterwards (no lock needed).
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

// Optional: how many companies a charging run handles at once (missing, 0 or less: 1).
extern int64_t ChargeWorkers;

}  // namespace conf
