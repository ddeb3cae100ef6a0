#pragma once

#include "platform/sql/sql.h"

namespace models {

// The database registration of start-up, from the conf settings: pool limits (idle, then
// open), ping, default engine, then the schema sync of every declared record (silent, stops at
// the first failure). When the ping fails it prints
// "[ORM]YYYY/MM/DD HH:MM:SS register db Ping `default`, <error>" on stdout, then ends the
// process with "unknown DataBase alias name default" on stderr (exit status 2).
void Orm_Init();
// The same registration without ending the process: after a failed ping it prints the "[ORM]"
// line and gives the ping's error; nothing is synced then and the database stays unregistered.
platform::sql::SqlError Orm_Register();

// The server, login, pool limits and time-outs of the alias "default" as the conf settings
// name them: what Orm_Register configures the pool with and the checks dial.
platform::sql::Options Mysql_Options();

// The pool of the alias "default", shared by every record operation. Before Orm_Init every
// statement on it fails with "sql: database is not registered".
platform::sql::Pool& DB();

// The engine read at registration ("INNODB" when the server reports none).
const std::string& DefaultEngine();

// Blocks until Orm_Init has finished (registration and sync); the warning-type reload task
// waits on it before its first read.
void WaitDatabaseRegistered();
bool DatabaseRegistered();

}  // namespace models
