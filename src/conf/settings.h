#pragma once

// Every setting declared once: its key, how it is read, its default and what it means. Load()
// reads the file by this table, --check-config shows it, and tests/unit/conf_settings_test.cpp
// holds README's Configuration table to it; the variables of config.h hold the values read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/config.h"

namespace conf {

enum class Kind {
  Text,     // a string, shown quoted
  Address,  // host:port, or URLs with "," between; a password inside is shown as set or empty
  Secret,   // a string shown only as set or empty
  Integer,  // the system's own: a value that is not an integer reads as 0, any number is kept
  Count,    // ours: a value that is not an integer stops start-up; 0 or less takes the default
};

struct Setting {
  const char* key;
  Kind kind;
  // The variable Load() sets: number for Integer and Count, text for the others. Neither: a
  // setting of the HTTP layer, which reads it from HttpConfig() itself.
  int64_t* number = nullptr;
  std::string* text = nullptr;
  // What the reader puts there when the key is missing or empty (Count: also for 0 or less).
  int64_t number_default = 0;
  const char* text_default = "";
  // The default as --check-config and README's table say it; nullptr: required.
  const char* shown_default = nullptr;
  // Required after all while this setting is empty (the Redis address without Sentinels).
  const std::string* required_without = nullptr;
  const char* meaning = "";
};

// A row of a string kind (Text, Address, Secret) or of a number (Integer, Count), each row one
// declaration. shown is the default as --check-config and README's table say it, or kRequired.
inline constexpr const char* kRequired = nullptr;
constexpr Setting Text(Kind kind, const char* key, std::string* v, const char* shown,
                       const char* meaning, const char* text_default = "") {
  return {key, kind, nullptr, v, 0, text_default, shown, nullptr, meaning};
}
constexpr Setting Number(Kind kind, const char* key, int64_t* v, int64_t number_default,
                         const char* shown, const char* meaning) {
  return {key, kind, v, nullptr, number_default, "", shown, nullptr, meaning};
}
// s, required after all while other is empty.
constexpr Setting Required_While_Empty(const std::string& other, Setting s) {
  s.required_without = &other;
  return s;
}

// The HTTP layer's own, read by main from HttpConfig().
inline constexpr const char* kHTTPAddr = "HTTPAddr";

// In the order --check-config lists them.
inline constexpr Setting kSettings[] = {
    Number(Kind::Integer, "HTTPPort", &HTTPPort, 0, "0: port 80",
           "the HTTP port, and the second half of the server name <appname>_<port>"),
    Text(Kind::Text, "appname", &AppName, "empty",
         "the first half of the application and server name"),
    Required_While_Empty(
        Redis_sentinels,
        Text(Kind::Address, "Redis_address", &Redis_address, "empty: the Sentinels' master",
             "Redis host:port (redis:// and password@ accepted)")),
    Text(Kind::Secret, "Redis_password", &Redis_password, "empty", "the Redis password"),
    Text(Kind::Text, "Redis_dbNum", &Redis_dbNum, "empty: database 0", "the Redis database number"),
    Text(Kind::Address, "Redis_sentinels", &Redis_sentinels, "empty: no Sentinel",
         "host:port,... of the Sentinels asked for the master instead of Redis_address"),
    // Sentinel's own example name.
    Text(Kind::Text, "Redis_master_name", &Redis_master_name, "mymaster",
         "the master's name at the Sentinels", "mymaster"),
    Text(Kind::Address, "MysqlServer_UrlPort", &MysqlServer_UrlPort, kRequired,
         "MySQL host:port, or the nodes of a cluster host:port,host:port,..."),
    Text(Kind::Text, "MysqlServer_Database", &MysqlServer_Database, kRequired, "the database name"),
    Text(Kind::Text, "MysqlServer_Username", &MysqlServer_Username, kRequired, "the MySQL user"),
    Text(Kind::Secret, "MysqlServer_Password", &MysqlServer_Password, "empty",
         "the MySQL password"),
    Number(Kind::Integer, "MysqlServer_MaxIdleConnections", &MysqlServer_MaxIdleConnections, 0,
           "0: none kept", "idle MySQL connections kept"),
    Number(Kind::Integer, "MysqlServer_MaxOpenConnections", &MysqlServer_MaxOpenConnections, 0,
           "0: no limit", "MySQL connections open at once"),
    Text(Kind::Address, "NatsServer_Url", &NatsServer_Url, kRequired,
         "NATS host:port, several separated by \",\" (nats:// is put in front)"),
    Number(Kind::Count, "ChargeWorkers", &ChargeWorkers, 1, "1",
           "how many companies a charging run handles at once"),
    Text(Kind::Address, "MetricsAddr", &MetricsAddr, "empty: no metrics listener",
         "host:port of the listener for /metrics and /healthz"),
    Number(Kind::Count, "MysqlServer_ConnectTimeout", &MysqlServer_ConnectTimeout, 10, "10 s",
           "seconds a MySQL connect may take"),
    Number(Kind::Count, "MysqlServer_ReadTimeout", &MysqlServer_ReadTimeout, 60, "60 s",
           "seconds a MySQL statement may wait for the server's answer"),
    Number(Kind::Count, "MysqlServer_WriteTimeout", &MysqlServer_WriteTimeout, 60, "60 s",
           "seconds a MySQL statement may wait to be sent"),
    Number(Kind::Count, "Redis_Timeout", &Redis_Timeout, 5, "5 s",
           "seconds a Redis connect or command may wait"),
    Number(Kind::Count, "OutageWaitMinutes", &OutageWaitMinutes, 10, "10 minutes",
           "minutes a charging run waits, in all, for an unreachable database"),
    Text(Kind::Text, "RerunMinutes", &RerunMinutes, "5,15,60",
         "pauses before a day left unfinished is run again, the last repeating; 0: never",
         "5,15,60"),
    Number(Kind::Count, "CatchUpDays", &CatchUpDays, 0, "0: none",
           "the last N complete days charged at start and after each daily run when not yet"),
    Text(Kind::Address, kHTTPAddr, nullptr, "empty: all interfaces",
         "the address the HTTP listener binds"),
};

// The declaration of the setting held in the variable v, one of config.h's (anything else is a
// bug and aborts). Not consteval: sanitizer builds cannot compare addresses at compile time.
inline const Setting& Declared(const int64_t& v) {
  for (const Setting& s : kSettings) {
    if (s.number == &v) return s;
  }
  std::abort();
}
inline const Setting& Declared(const std::string& v) {
  for (const Setting& s : kSettings) {
    if (s.text == &v) return s;
  }
  std::abort();
}

// Whether the service cannot do without s, given the other settings as they are now.
inline bool Required(const Setting& s) {
  return !s.shown_default || (s.required_without && s.required_without->empty());
}

}  // namespace conf
