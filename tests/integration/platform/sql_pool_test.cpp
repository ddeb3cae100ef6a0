// The SQL connection pool on the real MariaDB: binding, reuse, limits, killed links, transactions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "integration/platform/sql_test_util.h"
#include "platform/sql/sql.h"
#include "support/expect_ok.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

using namespace platform::sql;
using ormtest::OptionsFor;
using ormtest::Text;

class SqlPoolTest : public testing::Test {
 protected:
  testsupport::TestDatabase db_;
};

int64_t ConnectionId(Executor& e) {
  auto r = e.Query("SELECT CONNECTION_ID() AS id");
  EXPECT_OK(r.err);
  if (r.rows.empty()) return -1;
  return std::stoll(Text(r.rows[0], "id"));
}

TEST_F(SqlPoolTest, BoundParametersOfEveryKindRoundTrip) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Pool pool(OptionsFor(db_));
  db_.Exec(
      "CREATE TABLE t (id int AUTO_INCREMENT PRIMARY KEY, s longtext, i bigint, d double, "
      "n int, t datetime)");
  const std::string big(5000, 'x');
  const struct {
    Value s, i, d, n, t;
    const char* expect;  // s|i|d|n|t as the server keeps them
  } cases[] = {
      {std::string("héllo 😀 'q' \\"), int64_t{-9007199254740993}, 0.12, nullptr,
       platform::DateTime(platform::TimePoint(std::chrono::milliseconds(1675209599999LL))),
       "héllo 😀 'q' \\|-9007199254740993|0.12|NULL|2023-02-01 07:59:59"},
      {std::string(""), int64_t{0}, -1.5, int64_t{7}, platform::DateTime(), "|0|-1.5|7|NULL"},
      {big, int64_t{1}, 0.0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = pool.Exec("INSERT INTO t (s, i, d, n, t) VALUES (?, ?, ?, ?, ?)",
                       {c.s, c.i, c.d, c.n, c.t});
    ASSERT_OK(r.err);
    EXPECT_EQ(r.rows_affected, 1);
    EXPECT_GT(r.last_insert_id, 0);
    if (c.expect) {
      EXPECT_EQ(
          db_.Rows("SELECT s, i, d, n, t FROM t WHERE id = " + std::to_string(r.last_insert_id)),
          c.expect);
    }
  }
  // Read back through both protocols (with and without parameters): text or NULL per column.
  for (bool with_params : {false, true}) {
    auto q = with_params
                 ? pool.Query("SELECT s, i, n, t FROM t WHERE id >= ? ORDER BY id", {int64_t{1}})
                 : pool.Query("SELECT s, i, n, t FROM t ORDER BY id");
    ASSERT_OK(q.err);
    ASSERT_EQ(q.rows.size(), 3u);
    EXPECT_EQ(Text(q.rows[0], "s"), "héllo 😀 'q' \\");
    EXPECT_EQ(Text(q.rows[0], "i"), "-9007199254740993");
    EXPECT_EQ(Text(q.rows[0], "n"), "NULL");
    EXPECT_EQ(Text(q.rows[0], "t"), "2023-02-01 07:59:59");
    EXPECT_EQ(Text(q.rows[1], "t"), "NULL");
    EXPECT_EQ(Text(q.rows[2], "s"), big);
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(SqlPoolTest, ErrorsCarryTheServerErrorNumber) {
  Pool pool(OptionsFor(db_));
  const struct {
    const char* sql;
    std::vector<Value> params;
    unsigned number;
  } cases[] = {
      {"SELECT * FROM missing_table", {}, 1146},
      {"INSERT INTO missing_table (a) VALUES (?)", {int64_t{1}}, 1146},
      {"SELEKT 1", {}, 1064},
  };
  for (const auto& c : cases) {
    auto r = pool.Exec(c.sql, c.params);
    ASSERT_TRUE(r.err) << c.sql;
    EXPECT_EQ(r.err.number(), c.number) << r.err.message();
    // A statement the server refuses is no outage: nothing waits for it or runs it again.
    EXPECT_TRUE(r.err.Is(platform::ErrorCode::kFailed)) << r.err.message();
    EXPECT_THAT(r.err.message(), testing::HasSubstr("Error " + std::to_string(c.number)));
  }
  // The pool still works after failed statements.
  EXPECT_FALSE(pool.Query("SELECT 1").err);
}

TEST_F(SqlPoolTest, ConnectionsAreReusedAndSpeakUtf8mb4) {
  Pool pool(OptionsFor(db_, 2, 0));
  int64_t first = ConnectionId(pool);
  EXPECT_EQ(ConnectionId(pool), first);
  auto r = pool.Query("SELECT @@character_set_client AS c, @@character_set_connection AS n");
  ASSERT_OK(r.err);
  EXPECT_EQ(Text(r.rows[0], "c"), "utf8mb4");
  EXPECT_EQ(Text(r.rows[0], "n"), "utf8mb4");
  EXPECT_EQ(pool.stats().dials, 1);
}

TEST_F(SqlPoolTest, NoIdleLimitMeansNoConnectionIsKept) {
  Pool pool(OptionsFor(db_, 0, 0));
  int64_t a = ConnectionId(pool);
  int64_t b = ConnectionId(pool);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.stats().idle, 0);
  EXPECT_EQ(pool.stats().open, 0);
}

struct LimitCase {
  int64_t idle, open;
  int64_t expect_max_open;  // 0: not bounded by the pool
  int64_t expect_idle_after;
};

class PoolLimitTest : public SqlPoolTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(PoolLimitTest, ConcurrentUseNeverExceedsTheOpenLimit) {
  const LimitCase c = GetParam();
  Pool pool(OptionsFor(db_, c.idle, c.open));
  constexpr int kThreads = 8;
  std::mutex mu;
  // Statements on this database the server ran at once. A link the pool just closed can linger
  // in the process list for a moment, and a statement whose result the client already has may
  // still show as 'Query' there: only this statement and the others inside their SLEEP count.
  int64_t server_max = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        auto r = pool.Query(
            "SELECT (SELECT COUNT(*) FROM information_schema.processlist WHERE DB = DATABASE() "
            "AND COMMAND = 'Query' AND (ID = CONNECTION_ID() OR STATE = 'User sleep')) AS n, "
            "SLEEP(0.05) AS s");
        if (r.err || r.rows.empty()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lk(mu);
        server_max = std::max<int64_t>(server_max, std::stoll(Text(r.rows[0], "n")));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = pool.stats();
  if (c.expect_max_open > 0) {
    EXPECT_LE(st.max_seen, c.expect_max_open);
    EXPECT_LE(server_max, c.expect_max_open);
  } else {
    EXPECT_GT(st.max_seen, 1);
    EXPECT_GT(server_max, 1);
  }
  EXPECT_EQ(st.idle, c.expect_idle_after);
  EXPECT_EQ(st.open, c.expect_idle_after);
}

INSTANTIATE_TEST_SUITE_P(Limits, PoolLimitTest,
                         testing::Values(LimitCase{2, 3, 3, 2},    // idle below open
                                         LimitCase{5, 2, 2, 2},    // idle lowered to open
                                         LimitCase{1, 1, 1, 1},    // one at a time
                                         LimitCase{0, 2, 2, 0},    // nothing kept
                                         LimitCase{3, 0, 0, 3}));  // open unlimited

// Eight threads whose statements start and end together, four times. The idle limit alone
// (2) closes six connections after each round and dials them again for the next; held for the
// eight, the pool dials each once (never beyond the open limit), and releasing drops back to 2.
TEST_F(SqlPoolTest, HeldIdleConnectionsSpareADialPerStatement) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  struct {
    int64_t open, hold;
    int64_t most_dials;  // 0: more than kThreads
    int64_t idle_held;
  } cases[] = {
      {0, 0, 0, 2},
      {0, kThreads, kThreads, kThreads},
      {4, kThreads, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("open " + std::to_string(c.open) + ", hold " + std::to_string(c.hold));
    Pool pool(OptionsFor(db_, 2, c.open));
    pool.HoldIdle(c.hold);
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) {
          together.arrive_and_wait();
          EXPECT_OK(pool.Query("SELECT SLEEP(0.05) AS s").err);
        }
      });
    }
    for (auto& t : threads) t.join();
    if (c.most_dials > 0) {
      EXPECT_LE(pool.stats().dials, c.most_dials);
    } else {
      EXPECT_GT(pool.stats().dials, kThreads);
    }
    EXPECT_EQ(pool.stats().idle, c.idle_held);
    pool.ReleaseIdle(c.hold);
    EXPECT_EQ(pool.stats().idle, 2);
  }
}

TEST_F(SqlPoolTest, KilledIdleConnectionIsReplacedOnTheNextTake) {
  Pool pool(OptionsFor(db_, 1, 1));
  int64_t before = ConnectionId(pool);
  db_.Exec("KILL " + std::to_string(before));
  // The kill ends the server thread asynchronously; wait until it is gone.
  for (int i = 0; i < 3000 && db_.Scalar("SELECT COUNT(*) FROM information_schema.processlist "
                                         "WHERE ID = " +
                                         std::to_string(before)) != "0";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto r = pool.Query("SELECT CONNECTION_ID() AS id");
  ASSERT_OK(r.err);
  EXPECT_NE(std::stoll(Text(r.rows[0], "id")), before);
  EXPECT_EQ(pool.stats().dials, 2);
}

TEST_F(SqlPoolTest, ConnectionKilledDuringAStatementIsDroppedNotRetriedForever) {
  Pool pool(OptionsFor(db_, 1, 1));
  int64_t id = ConnectionId(pool);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db_.Exec("KILL " + std::to_string(id));
  });
  auto r = pool.Query("SELECT SLEEP(5)");
  killer.join();
  // Either the statement fails with a link error, or the server ends the sleep early; in both
  // cases the next statement must work on a fresh link.
  if (r.err) {
    EXPECT_NE(r.err.number(), 0u) << r.err.message();
  }
  auto again = pool.Query("SELECT CONNECTION_ID() AS id");
  ASSERT_OK(again.err);
  EXPECT_NE(std::stoll(Text(again.rows[0], "id")), id);
}

TEST_F(SqlPoolTest, TransactionCommitsOrRollsBack) {
  Pool pool(OptionsFor(db_));
  db_.Exec("CREATE TABLE acc (id int PRIMARY KEY, v int) ENGINE=InnoDB");
  db_.Exec("INSERT INTO acc VALUES (1, 10)");
  auto err = pool.Transaction([](Tx& tx) {
    auto r = tx.Query("SELECT v FROM acc WHERE id = ? FOR UPDATE", {int64_t{1}});
    if (r.err) return r.err;
    return tx.Exec("UPDATE acc SET v = v + 1 WHERE id = 1").err;
  });
  EXPECT_OK(err);
  EXPECT_EQ(db_.Scalar("SELECT v FROM acc"), "11");

  err = pool.Transaction([](Tx& tx) {
    EXPECT_FALSE(tx.Exec("UPDATE acc SET v = 99 WHERE id = 1").err);
    return SqlError("stop");
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(db_.Scalar("SELECT v FROM acc"), "11");

  // Work that finds nothing to write ends without a commit, and that is no error.
  err = pool.Transaction([](Tx& tx) {
    auto r = tx.Exec("UPDATE acc SET v = 97 WHERE id = 1");
    tx.EndWithoutCommit();
    return r.err;
  });
  EXPECT_OK(err);
  EXPECT_EQ(db_.Scalar("SELECT v FROM acc"), "11");

  EXPECT_THROW(pool.Transaction([](Tx& tx) -> SqlError {
    EXPECT_FALSE(tx.Exec("UPDATE acc SET v = 98 WHERE id = 1").err);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(db_.Scalar("SELECT v FROM acc"), "11");
  EXPECT_FALSE(pool.Query("SELECT 1").err);
}

TEST_F(SqlPoolTest, ReadCommittedSeesRowsCommittedDuringTheTransaction) {
  db_.Exec("CREATE TABLE acc (id int PRIMARY KEY, v int) ENGINE=InnoDB");
  db_.Exec("INSERT INTO acc VALUES (1, 10)");
  const struct {
    Isolation iso;
    const char* second_read;
  } cases[] = {{Isolation::kReadCommitted, "20"}, {Isolation::kRepeatableRead, "10"}};
  for (const auto& c : cases) {
    db_.Exec("UPDATE acc SET v = 10");
    Pool pool(OptionsFor(db_));
    std::string second;
    auto err = pool.Transaction(
        [&](Tx& tx) {
          if (auto first = tx.Query("SELECT v FROM acc WHERE id = 1"); first.err) return first.err;
          db_.Exec("UPDATE acc SET v = 20 WHERE id = 1");  // another connection, autocommit
          auto r = tx.Query("SELECT v FROM acc WHERE id = 1");
          if (r.err) return r.err;
          second = Text(r.rows[0], "v");
          return SqlError();
        },
        c.iso);
    EXPECT_OK(err);
    EXPECT_EQ(second, c.second_read);
  }
}

TEST_F(SqlPoolTest, IsolationLevelIsSetOncePerConnection) {
  Pool pool(OptionsFor(db_, 1));  // one idle link: every transaction below runs on it
  struct Seen {
    std::string level, sets;
    int64_t link = 0;
  };
  auto run = [&](Isolation iso) {
    Seen s;
    auto err = pool.Transaction(
        [&](Tx& tx) {
          auto r = tx.Query("SELECT @@tx_isolation AS l, CONNECTION_ID() AS id");
          if (r.err) return r.err;
          s.level = Text(r.rows[0], "l");
          s.link = std::stoll(Text(r.rows[0], "id"));
          auto st = tx.Query("SHOW SESSION STATUS LIKE 'Com_set_option'");
          if (st.err) return st.err;
          s.sets = Text(st.rows[0], "Value");
          return SqlError();
        },
        iso);
    EXPECT_FALSE(err) << err.message();
    return s;
  };
  const std::string server_level = db_.Scalar("SELECT @@GLOBAL.tx_isolation");
  Seen first = run(Isolation::kReadCommitted);
  Seen second = run(Isolation::kReadCommitted);
  EXPECT_EQ(first.level, "READ-COMMITTED");
  EXPECT_EQ(second.level, "READ-COMMITTED");
  ASSERT_EQ(first.link, second.link);
  EXPECT_EQ(second.sets, first.sets) << "the second transaction sent no SET";
  Seen plain = run(Isolation::kDefault);
  EXPECT_EQ(plain.link, first.link);
  EXPECT_EQ(plain.level, server_level) << "a default transaction gets the server's level back";
}

TEST_F(SqlPoolTest, FailuresToConnectAndUnconfiguredPoolAreErrors) {
  Pool unconfigured;
  EXPECT_EQ(unconfigured.Ping().message(), "sql: database is not registered");

  auto o = OptionsFor(db_);
  o.password = "wrong";
  Pool bad_password(o);
  auto e = bad_password.Ping();
  EXPECT_EQ(e.number(), 1045u) << e.message();
  // A refused login is a setting to fix, not a server to wait for.
  EXPECT_TRUE(e.Is(platform::ErrorCode::kFailed)) << e.message();
  EXPECT_EQ(bad_password.stats().open, 0);

  o = OptionsFor(db_);
  o.database = "no_such_db_" + db_.name();
  EXPECT_EQ(Pool(o).Ping().number(), 1049u);
}

// Two transactions that lock two rows in opposite orders: the server kills one with 1213. The
// pool runs the loser again once the winner committed, so both pieces of work land.
TEST_F(SqlPoolTest, DeadlockedTransactionIsRunAgainAndCommits) {
  Pool pool(OptionsFor(db_, 4));
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, n int) ENGINE=InnoDB");
  db_.Exec("INSERT INTO t VALUES (1, 0), (2, 0)");
  std::atomic<int> locked_first{0};
  std::atomic<int> runs{0};
  auto work = [&](int first, int second) {
    return pool.Transaction([&, first, second](Tx& tx) -> SqlError {
      ++runs;
      auto a = tx.Exec("UPDATE t SET n = n + 1 WHERE id = ?", {int64_t{first}});
      if (a.err) return a.err;
      // Only the first try of each waits for the other: the retry must not deadlock again.
      if (runs.load() <= 2) {
        ++locked_first;
        while (locked_first.load() < 2) std::this_thread::yield();
      }
      auto b = tx.Exec("UPDATE t SET n = n + 1 WHERE id = ?", {int64_t{second}});
      return b.err;
    });
  };
  SqlError e1, e2;
  std::thread t1([&] { e1 = work(1, 2); });
  std::thread t2([&] { e2 = work(2, 1); });
  t1.join();
  t2.join();
  EXPECT_OK(e1);
  EXPECT_OK(e2);
  EXPECT_EQ(db_.Rows("SELECT n FROM t ORDER BY id"), "2\n2");
  EXPECT_EQ(pool.stats().transient_retries, 1);
  EXPECT_EQ(runs.load(), 3);
}

// A statement that waits past innodb_lock_wait_timeout (1205) is tried again; once the tries are
// used up the error reaches the caller, and nothing else is retried.
TEST_F(SqlPoolTest, LockWaitTimeOutIsRetriedUntilTheTriesAreUsedUp) {
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, n int) ENGINE=InnoDB");
  db_.Exec("INSERT INTO t VALUES (1, 0)");
  auto o = OptionsFor(db_, 1);
  o.transient_tries = 3;
  Pool holder(OptionsFor(db_, 1));
  Pool pool(o);
  // One idle connection: the setting stays on the session every later statement uses.
  ASSERT_OK(pool.Exec("SET SESSION innodb_lock_wait_timeout = 1").err);
  std::atomic<bool> release{false}, held{false};
  auto hold = [&] {
    SqlError e = holder.Transaction([&](Tx& tx) -> SqlError {
      auto r = tx.Exec("UPDATE t SET n = n + 10 WHERE id = 1");
      held = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return r.err;
    });
    EXPECT_OK(e);
  };
  std::thread lock(hold);
  while (!held.load()) std::this_thread::yield();
  // Held for all three tries: the caller gets 1205 after two retries.
  auto r = pool.Exec("UPDATE t SET n = n + 1 WHERE id = 1");
  EXPECT_EQ(r.err.number(), 1205u) << r.err.message();
  EXPECT_TRUE(r.err.Is(platform::ErrorCode::kTransient));
  EXPECT_EQ(pool.stats().transient_retries, 2);
  release = true;
  lock.join();

  // Released during the tries: the statement lands.
  release = false;
  held = false;
  std::thread again(hold);
  while (!held.load()) std::this_thread::yield();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    release = true;
  });
  EXPECT_OK(pool.Exec("UPDATE t SET n = n + 1 WHERE id = 1").err);
  later.join();
  again.join();
  EXPECT_EQ(db_.Scalar("SELECT n FROM t"), "21");
  // A statement error is not transient.
  const int64_t before = pool.stats().transient_retries;
  EXPECT_EQ(pool.Exec("INSERT INTO t VALUES (1, 0)").err.number(), 1062u);
  EXPECT_EQ(pool.stats().transient_retries, before);
}

// The servers of a list are tried in order; the one that answered is kept for later dials, and
// a broken link moves the next dial on to the next server.
TEST_F(SqlPoolTest, HostListDialsTheServersInOrderAndMovesOnFromABrokenLink) {
  const auto& s = testsupport::RequireServices();
  const int closed = testsupport::FreePort();
  auto o = OptionsFor(db_, 0);
  platform::sql::SetHostList(o, "127.0.0.1:" + std::to_string(closed) + " , " + s.mysql_hostport());
  ASSERT_EQ(o.more_hosts.size(), 1u);
  Pool pool(o);
  EXPECT_OK(pool.Ping());
  EXPECT_OK(pool.Ping());
  EXPECT_EQ(pool.stats().dials, 2);

  // Every server refuses: one error naming each, with a number that says unreachable.
  auto all_closed = OptionsFor(db_, 0);
  platform::sql::SetHostList(all_closed, "127.0.0.1:" + std::to_string(closed) + ",127.0.0.1:" +
                                             std::to_string(testsupport::FreePort()));
  auto e = Pool(all_closed).Ping();
  EXPECT_TRUE(e.Is(platform::ErrorCode::kUnreachable)) << e.message();
  EXPECT_THAT(e.message(), testing::HasSubstr(std::to_string(closed)));

  EXPECT_EQ(pool.stats().preferred, 1);

  // The same server twice: a link killed during a read moves the pool on to the second, and
  // the read goes there once more.
  auto twice = OptionsFor(db_, 1);
  platform::sql::SetHostList(twice, s.mysql_hostport() + "," + s.mysql_hostport());
  Pool two(twice);
  const int64_t id = ConnectionId(two);
  EXPECT_EQ(two.stats().preferred, 0);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db_.Exec("KILL " + std::to_string(id));
  });
  auto r = two.Query("SELECT SLEEP(2) AS s");
  killer.join();
  EXPECT_OK(r.err);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Text(r.rows[0], "s"), "0");
  EXPECT_EQ(two.stats().preferred, 1);
  EXPECT_EQ(two.stats().dials, 2);
  EXPECT_OK(two.Ping());
  EXPECT_EQ(two.stats().preferred, 1);
}

TEST(SplitHostPort, SplitsAddressTexts) {
  const struct {
    const char* in;
    const char* host;
    unsigned port;
  } cases[] = {{"127.0.0.1:3307", "127.0.0.1", 3307},
               {"db.example:3306", "db.example", 3306},
               {"localhost", "localhost", 3306},
               {"[::1]:3310", "::1", 3310}};
  for (const auto& c : cases) {
    std::string host;
    unsigned port = 0;
    SplitHostPort(c.in, host, port);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(SplitHostList, SplitsCommaSeparatedServers) {
  const struct {
    const char* in;
    const char* out;  // host:port;...
  } cases[] = {{"h1:3307", "h1:3307"},
               {"h1:3307,h2:3308, h3 ,", "h1:3307;h2:3308;h3:3306"},
               {"[::1]:3310,10.0.0.2", "::1:3310;10.0.0.2:3306"},
               {"", ""}};
  for (const auto& c : cases) {
    std::string got;
    for (const Endpoint& e : SplitHostList(c.in)) {
      if (!got.empty()) got += ";";
      got += e.host + ":" + std::to_string(e.port);
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
}

}  // namespace
