/*
 * Copies the addresses and credentials reported by RequireServices into the conf:: globals, with
 * the database name and pool limits from the caller. Code that read conf:: earlier keeps the
 * values it saw then.
 */
#include "support/conf_env.h"

#include "conf/config.h"
#include "support/test_env.h"

namespace testsupport {

void PointConfAt(const std::string& database, int max_idle, int max_open) {
  const Services& s = RequireServices();
  conf::Redis_address = s.redis_hostport();
  conf::Redis_password = "";
  conf::Redis_dbNum = "0";
  conf::MysqlServer_UrlPort = s.mysql_hostport();
  conf::MysqlServer_Database = database;
  conf::MysqlServer_Username = s.mysql_user;
  conf::MysqlServer_Password = s.mysql_password;
  conf::MysqlServer_MaxIdleConnections = max_idle;
  conf::MysqlServer_MaxOpenConnections = max_open;
}

}  // namespace testsupport
