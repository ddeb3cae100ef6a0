#include "models/Orm.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "conf/config.h"
#include "platform/base/mutex.h"
#include "platform/orm/orm.h"

namespace models {
namespace {

// Never destroyed: destroying a condition variable blocks while a thread waits on it, and the
// reload task may be waiting when a failed registration ends the process.
platform::Mutex& registered_mu = *new platform::Mutex;
platform::CondVar& registered_cv = *new platform::CondVar;
bool registered GUARDED_BY(registered_mu) = false;  // set once by Orm_Init
std::string* engine = new std::string("INNODB");    // written by Orm_Init before `registered`

void MarkRegistered() {
  {
    platform::MutexLock lk(registered_mu);
    registered = true;
  }
  registered_cv.NotifyAll();
}

}  // namespace

platform::sql::Pool& DB() {
  // Never destroyed: background tasks may still use it while the process exits.
  static auto* pool = new platform::sql::Pool();
  return *pool;
}

const std::string& DefaultEngine() { return *engine; }

platform::sql::Options Mysql_Options() {
  platform::sql::Options o;
  platform::sql::SetHostList(o, conf::MysqlServer_UrlPort);
  o.user = conf::MysqlServer_Username;
  o.password = conf::MysqlServer_Password;
  o.database = conf::MysqlServer_Database;
  o.max_idle = conf::MysqlServer_MaxIdleConnections;
  o.max_open = conf::MysqlServer_MaxOpenConnections;
  o.connect_timeout = conf::MysqlServer_ConnectTimeout;
  o.read_timeout = conf::MysqlServer_ReadTimeout;
  o.write_timeout = conf::MysqlServer_WriteTimeout;
  return o;
}

platform::sql::SqlError Orm_Register() {
  DB().Configure(Mysql_Options());
  if (auto err = DB().Ping()) {
    // The alias never comes into being, so the sync that follows cannot find it.
    std::string line =
        platform::orm::StdoutPrefix() + " register db Ping `default`, " + err.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return err;
  }
  *engine = platform::orm::DefaultEngine(DB());
  // Silent: a failed statement ends the sync and start-up goes on.
  (void)platform::orm::SyncSchema(DB(), platform::orm::Declared(), *engine);
  MarkRegistered();
  return platform::sql::SqlError();
}

void Orm_Init() {
  if (Orm_Register()) {
    std::fputs("unknown DataBase alias name default\n", stderr);
    std::fflush(stderr);
    std::exit(2);
  }
}

void WaitDatabaseRegistered() {
  platform::MutexLock lk(registered_mu);
  while (!registered) registered_cv.Wait(registered_mu);
}

bool DatabaseRegistered() {
  platform::MutexLock lk(registered_mu);
  return registered;
}

}  // namespace models
