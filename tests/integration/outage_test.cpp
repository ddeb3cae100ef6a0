// A hung or crashed server, made for real: SIGSTOP of the shared mariadbd and redis-server, and
// kill -9 of mariadbd with a restart on the same port and data. Runs alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <string>

#include "integration/platform/sql_test_util.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"
#include "support/service_control.h"
#include "support/test_env.h"

namespace {

using platform::sql::Pool;
using testsupport::StoppedServer;

class HungServer : public testing::Test {
 protected:
  void SetUp() override { testsupport::RequireServices(); }
  testsupport::TestDatabase db_;
};

// A statement on a stopped server fails after the read time-out like a broken link; the
// connection is closed, and once the server answers again a fresh one serves.
TEST_F(HungServer, MysqlStatementFailsAfterItsReadTimeoutAndTheLinkIsNotReused) {
  platform::sql::Options o = ormtest::OptionsFor(db_, 2, 0);
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.connect_timeout = 1;
  Pool pool(o);
  ASSERT_FALSE(pool.Query("SELECT 1").err);  // one idle connection
  ASSERT_EQ(pool.stats().dials, 1);
  {
    StoppedServer stopped("mariadb");
    const auto r = pool.Query("SELECT 1");
    EXPECT_TRUE(platform::sql::Unreachable(r.err))
        << "[" << r.err.message() << "] " << r.err.number() << " rows " << r.rows.size();
    EXPECT_EQ(pool.stats().open, 0);  // the timed-out link was closed
    // A new connection cannot get past the handshake either: bounded by the connect time-out.
    const auto p = pool.Ping();
    EXPECT_TRUE(platform::sql::Unreachable(p)) << p.message();
  }
  const auto again = pool.Query("SELECT 1");
  EXPECT_FALSE(again.err) << again.err.message();
  EXPECT_GE(pool.stats().dials, 2);
}

// The same for a transaction: a stopped server fails it, nothing stays half-written.
TEST_F(HungServer, MysqlTransactionFailsAfterItsReadTimeout) {
  platform::sql::Options o = ormtest::OptionsFor(db_, 2, 0);
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.connect_timeout = 1;
  Pool pool(o);
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, v int)");
  db_.Exec("INSERT INTO t VALUES (1, 0)");
  platform::sql::SqlError err;
  {
    StoppedServer stopped("mariadb");
    err = pool.Transaction(
        [](platform::sql::Tx& tx) { return tx.Exec("UPDATE t SET v = 1 WHERE id = 1").err; });
  }
  EXPECT_TRUE(platform::sql::Unreachable(err)) << err.message();
  EXPECT_EQ(db_.Scalar("SELECT v FROM t"), "0");
}

TEST_F(HungServer, RedisCommandFailsAfterItsTimeoutAndTheLinkIsNotReused) {
  const testsupport::Services& s = testsupport::RequireServices();
  platform::cache::RedisCache cache;
  ASSERT_FALSE(cache.Open(platform::cache::ConfigText("outage_" + testsupport::UniqueId("k"),
                                                      s.redis_hostport(), "0", ""),
                          std::chrono::milliseconds(500)));
  ASSERT_EQ(cache.IdleCount(), 1u);
  {
    StoppedServer stopped("redis");
    EXPECT_TRUE(cache.Put("a", "1", std::chrono::seconds(60)));
    EXPECT_EQ(cache.IdleCount(), 0u);
    // A new connection is bounded as well.
    EXPECT_FALSE(cache.Get("a").has_value());
  }
  EXPECT_FALSE(cache.Put("a", "1", std::chrono::seconds(60)));
  EXPECT_EQ(cache.Get("a"), "1");
  EXPECT_EQ(cache.IdleCount(), 1u);
}

}  // namespace
