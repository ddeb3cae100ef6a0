// Prepared statements kept per connection, against the real MariaDB.

#include <gtest/gtest.h>

#include <string>

#include "integration/platform/sql_test_util.h"
#include "platform/sql/sql.h"
#include "support/expect_ok.h"
#include "support/test_env.h"

namespace {

using namespace platform::sql;
using ormtest::OptionsFor;
using ormtest::Text;

// One connection, so every statement below runs in the same server session.
class StatementCacheTest : public testing::Test {
 protected:
  StatementCacheTest() : pool_(OptionsFor(db_, 1, 1)) {}

  // A session counter of the server (text protocol: not itself a prepared statement).
  int64_t Status(const std::string& name) {
    QueryResult r = pool_.Query("SHOW SESSION STATUS LIKE '" + name + "'");
    EXPECT_OK(r.err);
    if (r.rows.empty()) return -1;
    return std::stoll(Text(r.rows[0], "Value"));
  }

  testsupport::TestDatabase db_;
  Pool pool_;
};

TEST_F(StatementCacheTest, SameWriteIsPreparedOncePerConnection) {
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, a int)");
  const int64_t before = Status("Com_stmt_prepare");
  for (int64_t i = 0; i < 5; ++i) {
    ExecResult r = pool_.Exec("INSERT INTO t (id, a) VALUES (?, ?)", {i, i * 10});
    ASSERT_OK(r.err);
    EXPECT_EQ(r.rows_affected, 1);
  }
  EXPECT_EQ(Status("Com_stmt_prepare") - before, 1);
  EXPECT_EQ(db_.Rows("SELECT SUM(a) FROM t"), "100");
  EXPECT_EQ(pool_.stats().dials, 1);
}

// Statements follow the table: a failed execution, a new column, a renamed column, a dropped
// table (1146) and a table created again.
TEST_F(StatementCacheTest, StatementsFollowTableChanges) {
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, a int)");
  const std::string insert = "INSERT INTO t (id, a) VALUES (?, ?)";
  const std::string select = "SELECT * FROM t WHERE id = ?";
  ASSERT_FALSE(pool_.Exec(insert, {int64_t{1}, int64_t{10}}).err);
  QueryResult r = pool_.Query(select, {int64_t{1}});
  ASSERT_OK(r.err);
  EXPECT_EQ(r.rows.at(0).size(), 2u);

  ExecResult dup = pool_.Exec(insert, {int64_t{1}, int64_t{11}});
  EXPECT_EQ(dup.err.number(), 1062u) << dup.err.message();
  ASSERT_FALSE(pool_.Exec(insert, {int64_t{2}, int64_t{20}}).err);

  db_.Exec("ALTER TABLE t ADD COLUMN b int DEFAULT 7");
  r = pool_.Query(select, {int64_t{2}});
  ASSERT_OK(r.err);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Text(r.rows[0], "a"), "20");
  EXPECT_EQ(Text(r.rows[0], "b"), "7");

  db_.Exec("ALTER TABLE t CHANGE COLUMN b c varchar(8) DEFAULT 'x'");  // same count, new name
  r = pool_.Query(select, {int64_t{2}});
  ASSERT_OK(r.err);
  EXPECT_EQ(Text(r.rows.at(0), "c"), "7");

  db_.Exec("DROP TABLE t");
  EXPECT_EQ(pool_.Exec(insert, {int64_t{3}, int64_t{30}}).err.number(), 1146u);
  EXPECT_EQ(pool_.Query(select, {int64_t{3}}).err.number(), 1146u);

  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, a int)");
  ASSERT_FALSE(pool_.Exec(insert, {int64_t{3}, int64_t{30}}).err);
  r = pool_.Query(select, {int64_t{3}});
  ASSERT_OK(r.err);
  EXPECT_EQ(Text(r.rows.at(0), "a"), "30");
  EXPECT_EQ(pool_.stats().dials, 1);
}

// A read of named columns is prepared once, and the kept statement still reads the right
// values after the table changes under it: a new type, a new column, a dropped one (1054).
TEST_F(StatementCacheTest, NamedReadIsPreparedOnceAndFollowsTableChanges) {
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, a int, b int)");
  db_.Exec("INSERT INTO t VALUES (1, 42, 5)");
  const std::string select = "SELECT `a`, `b` FROM t WHERE id = ?";
  const int64_t before = Status("Com_stmt_prepare");
  for (int i = 0; i < 3; ++i) {
    QueryResult r = pool_.Query(select, {int64_t{1}});
    ASSERT_OK(r.err);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(Text(r.rows[0], "a"), "42");
  }
  EXPECT_EQ(Status("Com_stmt_prepare") - before, 1);

  db_.Exec("ALTER TABLE t MODIFY a varchar(20), ADD COLUMN c int DEFAULT 7");
  db_.Exec("UPDATE t SET a = 'eleven chars'");
  QueryResult r = pool_.Query(select, {int64_t{1}});
  ASSERT_OK(r.err);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Text(r.rows[0], "a"), "eleven chars");
  EXPECT_EQ(Text(r.rows[0], "b"), "5");
  EXPECT_EQ(r.rows[0].size(), 2u);

  db_.Exec("ALTER TABLE t DROP COLUMN b");
  EXPECT_EQ(pool_.Query(select, {int64_t{1}}).err.number(), 1054u);
  r = pool_.Query("SELECT `a` FROM t WHERE id = ?", {int64_t{1}});
  ASSERT_OK(r.err);
  EXPECT_EQ(Text(r.rows.at(0), "a"), "eleven chars");
  EXPECT_EQ(pool_.stats().dials, 1);
}

// Many different texts (numbers spliced in) do not pile up statements on the server.
TEST_F(StatementCacheTest, KeptStatementsAreBounded) {
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, a int)");
  const int64_t prepared = Status("Com_stmt_prepare");
  const int64_t closed = Status("Com_stmt_close");
  for (int i = 0; i < 200; ++i) {
    const std::string sql = "INSERT INTO t (id, a) VALUES (" + std::to_string(i) + ", ?)";
    ASSERT_FALSE(pool_.Exec(sql, {int64_t{1}}).err);
  }
  const int64_t open =
      (Status("Com_stmt_prepare") - prepared) - (Status("Com_stmt_close") - closed);
  EXPECT_GT(open, 0);
  EXPECT_LE(open, 64);
}

}  // namespace
