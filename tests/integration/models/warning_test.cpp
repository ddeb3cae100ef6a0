// Warning rows in monthly tables, the day count and the notice mark, against the real servers.

#include "models/Warning/Warning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "integration/models/models_fixture.h"
#include "integration/platform/private_redis.h"
#include "integration/platform/sql_test_util.h"
#include "models/Warning/WarningDelivery.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "support/expect_ok.h"

namespace modelstest {
namespace {

// Drives the warning models and then looks at the effect from outside them: rows through plain SQL
// on db_, marks through raw Redis commands, and log lines captured in log_. Add_WarningSand takes
// its time from a callable, so a test fixes the month and with it the table name. Where a test
// compares an exact number of log lines after earlier work, it clears log_ first. A change to the
// conf values for MySQL reaches the models through Orm_Init, so the two belong together and in
// that order.
constexpr int kInfo = 6;
constexpr int kError = 3;

// Reads the text in local time, the zone in which create_time is later compared as text.
platform::TimePoint LocalTime(const std::string& text) {
  return platform::DateTime::ParseLocal(text).value().time_point();
}

// Builds the log text expected for one insert: the statement with its placeholders, then the bound
// values in column order, separated by spaces and without quotes. Notice(7, 1) ends in [7 1002 1
// openid-7 余额 'x' "y" 2031-05-10 12:34:56].
std::string InsertLine(const std::string& table, const models::WarningSand& v,
                       const std::string& created) {
  return "INSERT INTO `" + table +
         "` (`t_pid`, `t_tp`, `t__ntype`, `t__notice`, `t__remark`, `create_time`) VALUES (?, ?, "
         "?, ?, ?, ?) [" +
         std::to_string(v.T_pid) + " " + std::to_string(v.T_tp) + " " + std::to_string(v.T_Ntype) +
         " " + v.T_Notice + " " + v.T_Remark + " " + created + "]";
}

// The remark mixes Chinese text with both kinds of quote, so a value pasted into the SQL instead
// of bound would break the statement or come back changed.
models::WarningSand Notice(int64_t pid, int64_t ntype) {
  models::WarningSand v;
  v.Id = 99;  // not used
  v.T_pid = pid;
  v.T_tp = 1002;
  v.T_Ntype = ntype;
  v.T_Notice = "openid-" + std::to_string(pid);
  v.T_Remark = "余额 'x' \"y\"";
  return v;
}

class WarningTest : public StorageTest {};

TEST_F(WarningTest, FirstNoticeOfAMonthCreatesTheTableAndLogsTheInsertTwice) {
  auto at = LocalTime("2031-05-10 12:34:56");
  models::WarningSand v = Notice(7, 1);
  EXPECT_TRUE(models::Add_WarningSand(v, [at] { return at; }));

  // ID is 1 although the record carries Id 99: the new table numbers its own rows.
  EXPECT_EQ(db_.Rows("SELECT ID, t_pid, t_tp, t__ntype, t__notice, t__remark, create_time FROM "
                     "warning_sand_203105"),
            "1|7|1002|1|openid-7|余额 'x' \"y\"|2031-05-10 12:34:56");
  auto lines = log_.Starting("INSERT INTO");
  // The first insert fails because the month has no table, the table is created, and the same
  // insert runs again. Both attempts log the same text at info level.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.text, InsertLine("warning_sand_203105", v, "2031-05-10 12:34:56"));
    EXPECT_EQ(l.level, kInfo);
  }
  // A missing table is the normal start of a month, so it must not leave an error line.
  EXPECT_TRUE(log_.Starting("Add_WarningSand err:").empty());

  // The table's definition is the monthly one: create_time, no index.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = '" +
                       db_.name() +
                       "' AND table_name = 'warning_sand_203105' AND index_name "
                       "<> 'PRIMARY'"),
            "0");

  // With the table in place one insert is enough, hence one line. The same notice is stored a
  // second time, as rows here are not checked for duplicates.
  log_.Clear();
  EXPECT_TRUE(models::Add_WarningSand(v, [at] { return at; }));
  EXPECT_EQ(log_.Starting("INSERT INTO").size(), 1u);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM warning_sand_203105"), "2");
}

TEST_F(WarningTest, ClockReadingPicksTheMonthAcrossTheBoundary) {
  struct {
    const char* at;
    const char* table;
  } cases[] = {
      {"2031-01-31 23:59:59", "warning_sand_203101"},
      {"2031-02-01 00:00:00", "warning_sand_203102"},
      {"2031-12-31 23:59:59", "warning_sand_203112"},
  };
  for (const auto& c : cases) {
    auto at = LocalTime(c.at);
    EXPECT_EQ(models::WarningSand_TableName(at), c.table);
    EXPECT_TRUE(models::Add_WarningSand(Notice(3, 2), [at] { return at; }));
    // Each case has a month of its own, so its table holds a single row and the scalar is that
    // row's time. The last second of January lands in 203101, the next second in 203102.
    EXPECT_EQ(db_.Scalar(std::string("SELECT create_time FROM ") + c.table), c.at);
  }
}

TEST_F(WarningTest, OtherInsertFailureIsLoggedAsErrorAndGivesFalse) {
  // A table of that month without the notice column: the insert fails, but not with 1146.
  db_.Exec(
      "CREATE TABLE warning_sand_203106 (ID integer AUTO_INCREMENT PRIMARY KEY, t_pid "
      "integer)");
  auto at = LocalTime("2031-06-02 08:00:00");
  EXPECT_FALSE(models::Add_WarningSand(Notice(3, 1), [at] { return at; }));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM warning_sand_203106"), "0");
  // One line shows that the insert was not repeated: this failure does not lead to creating the
  // table and trying again.
  EXPECT_EQ(log_.Starting("INSERT INTO").size(), 1u);
  auto errors = log_.Starting("Add_WarningSand err:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, kError);
}

TEST_F(WarningTest, FailedTableCreationIsLoggedAndGivesFalse) {
  // A user that may insert but not create tables: the insert finds no table, the creation fails.
  const std::string user = testsupport::UniqueId("ins_");
  db_.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'");
  // Accounts belong to the server and not to the test database, so dropping the database would
  // leave this one behind. The destructor also runs when an ASSERT leaves the test early.
  struct DropUser {
    const testsupport::TestDatabase& db;
    std::string user;
    ~DropUser() { db.Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"); }
  } drop{db_, user};
  db_.Exec("GRANT SELECT, INSERT ON `" + db_.name() + "`.* TO '" + user + "'@'127.0.0.1'");
  conf::MysqlServer_Username = user;
  conf::MysqlServer_Password = "pw";
  // Makes the models connect as the restricted user. The log is cleared afterwards so that the
  // total at the end counts the insert attempt alone.
  models::Orm_Init();
  log_.Clear();

  auto at = LocalTime("2031-07-03 09:00:00");
  EXPECT_FALSE(models::Add_WarningSand(Notice(3, 1), [at] { return at; }));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                       db_.name() + "' AND table_name = 'warning_sand_203107'"),
            "0");
  EXPECT_EQ(log_.Starting("INSERT INTO").size(), 1u);
  auto errors = log_.Starting("SELECT_Add_WarningSand:");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, kError);
  // 1142 is the server's code for a command denied on a table, which proves that the missing
  // CREATE right caused the failure.
  EXPECT_NE(errors[0].text.find("1142"), std::string::npos) << errors[0].text;
  // The creating statement binds no values, so its list is empty. Taking the last three characters
  // needs a text at least that long, which the matched prefix ensures.
  EXPECT_EQ(errors[0].text.substr(errors[0].text.size() - 3), " []") << "no values";
  // The failed insert and the failed creation make two lines; a second insert is not attempted
  // once creation has failed.
  EXPECT_EQ(log_.records().size(), 2u);
}

// Gives each test one month's table with rows placed on and just outside the bounds of a single
// day.
class WarningSandNumTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    db_.Exec(models::CREATE("warning_sand_203105"));
    // For company 7 and type 1 the first and last of five rows lie one second outside the day,
    // which leaves three to count. The other two rows differ in type or company and must not leak
    // into that count.
    struct {
      int pid, ntype;
      const char* at;
    } rows[] = {
        {7, 1, "2031-05-09 23:59:59"}, {7, 1, "2031-05-10 00:00:00"}, {7, 1, "2031-05-10 12:00:00"},
        {7, 1, "2031-05-10 23:59:59"}, {7, 1, "2031-05-11 00:00:00"}, {7, 2, "2031-05-10 12:00:00"},
        {8, 1, "2031-05-10 12:00:00"},
    };
    for (const auto& r : rows) {
      db_.Exec(
          "INSERT INTO warning_sand_203105 (t_pid, t_tp, t__ntype, t__notice, create_time) "
          "VALUES (" +
          std::to_string(r.pid) + ", 1002, " + std::to_string(r.ntype) + ", 'o', '" + r.at + "')");
    }
    // Tests here expect exactly one line per count, so whatever the seeding logged has to go.
    log_.Clear();
  }
  static constexpr const char* kStart = "2031-05-10 00:00:00";
  static constexpr const char* kEnd = "2031-05-10 23:59:59";
};

TEST_F(WarningSandNumTest, CountsTheDayWithBothBoundsIncluded) {
  struct {
    int64_t pid, ntype, want;
  } cases[] = {{7, 1, 3}, {7, 2, 1}, {8, 1, 1}, {9, 1, 0}, {7, 0, 0}};
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_EQ(models::Get_WarningSandNum("warning_sand_203105", c.pid, c.ntype, kStart, kEnd),
              c.want);
    auto lines = log_.records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kInfo);
    EXPECT_EQ(lines[0].text, "Get_WarningSandNum: [warning_sand_203105 " + std::to_string(c.pid) +
                                 " " + std::to_string(c.ntype) + " " + kStart + " " + kEnd + " " +
                                 std::to_string(c.want) + "]");
  }
}

TEST_F(WarningSandNumTest, MissingOrMalformedTableCountsZeroWithErrorLine) {
  // The names are a well-formed month without a table, a name whose backtick would end the quoting
  // in SQL, and a name without a month.
  for (std::string table : {"warning_sand_209901", "company` WHERE 1=1 -- ", "warning_sand"}) {
    log_.Clear();
    // A failed count returns the same 0 as a day without rows; the error line is what tells them
    // apart.
    EXPECT_EQ(models::Get_WarningSandNum(table, 7, 1, kStart, kEnd), 0);
    auto lines = log_.records();
    ASSERT_EQ(lines.size(), 1u) << table;
    EXPECT_EQ(lines[0].level, kError);
    EXPECT_EQ(lines[0].text,
              "执行错误!!! [Get_WarningSandNum: " + table + " 7 1 " + kStart + " " + kEnd + " []]");
  }
}

TEST_F(WarningTest, NoticeMarkLetsTheFirstCallThroughOnly) {
  testsupport::RedisProbe redis(testsupport::RequireServices().redis_host,
                                testsupport::RequireServices().redis_port);
  // Marks live for half an hour, longer than the test, so a fixed key would still be marked in the
  // next run.
  std::string key = testsupport::UniqueId("mark_") + "|1002|SN1";
  EXPECT_TRUE(models::Redis_WarningToAdmin_Num(key));
  EXPECT_FALSE(models::Redis_WarningToAdmin_Num(key));
  EXPECT_EQ(redis.Command({"GET", "redis_WarningNum:" + key}), "1");
  int64_t ttl = std::stoll(redis.Command({"TTL", "redis_WarningNum:" + key}));
  // The mark is set for 1800 seconds; ten are allowed for a slow run. A key without expiry reports
  // -1 and fails here.
  EXPECT_GT(ttl, 1790);
  EXPECT_LE(ttl, 1800);
  // The mark runs out with its expiry, and then the next call notifies again.
  redis.Command({"PEXPIRE", "redis_WarningNum:" + key, "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(models::Redis_WarningToAdmin_Num(key));
}

TEST_F(WarningTest, NoticeMarkLetsExactlyOneOfConcurrentCallsThrough) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back(testsupport::UniqueId("race_") + "|1002|SN");
  // Sized once at construction, because atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> through(kKeys);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread waits until all eight have arrived, so that they reach the first key together.
      // Without this the early threads could finish before the others start, and nothing would
      // race.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        if (models::Redis_WarningToAdmin_Num(keys[k])) ++through[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  // Zero would mean a notice lost to everyone, two or more a notice sent twice.
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(through[k].load(), 1) << keys[k];
}

TEST_F(WarningTest, AddWarningReturnsTheNewIdAndLeavesTheCallersRecord) {
  models::Warning w;
  w.T_pid = 5;
  w.T_tp = 1002;
  w.T_Remark = "余额不足";
  w.T_Log = "line\n";
  w.T_State = 1;
  auto [id, err] = models::Add_Warning(w);
  ASSERT_OK(err);
  EXPECT_GT(id, 0);
  EXPECT_EQ(w.Id, 0);
  // T_Ut was not set and is stored as NULL, while both times are filled in without the caller's
  // help.
  EXPECT_EQ(db_.Rows("SELECT t_pid, t_tp, t__remark, t__log, t__state, t__ut IS NULL, "
                     "create_time IS NOT NULL, update_time IS NOT NULL FROM warning WHERE ID = " +
                     std::to_string(id)),
            "5|1002|余额不足|line\n|1|1|1|1");

  // Add_Warning leaves the record's Id at 0, so the caller has to copy the returned id before an
  // update can find the row.
  w.Id = id;
  w.T_Log += "second\n";
  w.T_Remark = "not written";
  // Fields are chosen by their member name, not the column name. T_Remark was changed too but is
  // not listed, so the row keeps its old remark.
  EXPECT_TRUE(models::Update_Warning(w, {"T_Log"}));
  EXPECT_EQ(db_.Rows("SELECT t__log, t__remark FROM warning WHERE ID = " + std::to_string(id)),
            "line\nsecond\n|余额不足");
  EXPECT_EQ(log_.Starting("Number of records updated in database:").at(0).text,
            "Number of records updated in database: [1]");
}

// With Id 0 the call gives up without logging even an update count.
TEST_F(WarningTest, UpdateWarningWithoutIdIsFalseAndSilent) {
  models::Warning w;
  w.T_Log = "x";
  EXPECT_FALSE(models::Update_Warning(w, {"T_Log"}));
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(WarningTest, AddWarningFailureIsLoggedAndReturned) {
  db_.Exec("DROP TABLE warning");
  auto [id, err] = models::Add_Warning(models::Warning{});
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(err);
  auto lines = log_.Starting("Add_Warning err:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kError);
  EXPECT_EQ(lines[0].text, "Add_Warning err: [" + err.message() + "]");
}

// Company, type and T_Ut identify a warning for Store_Warning_Once. Type is fixed here, so tests
// vary the other two.
models::Warning BalanceWarning(int64_t pid, const std::string& at) {
  models::Warning w;
  w.T_pid = pid;
  w.T_tp = 1002;
  w.T_Ut = platform::DateTime::ParseLocal(at).value();
  w.T_Remark = "余额";
  w.T_State = 1;
  return w;
}

// A warning is stored once per company, type and moment, also when the row it was first stored
// as has since been deleted (then it is stored again, once).
TEST_F(WarningTest, StoreWarningOnceWritesEachWarningOnce) {
  const std::string count = "SELECT COUNT(*) FROM warning WHERE t_pid = 8";
  auto [first, err] = models::Store_Warning_Once(BalanceWarning(8, "2026-11-02 01:00:03"));
  ASSERT_OK(err);
  EXPECT_TRUE(first);
  // A repeat is no failure: the error is empty and the flag alone says that nothing was written.
  auto [again, again_err] = models::Store_Warning_Once(BalanceWarning(8, "2026-11-02 01:00:03"));
  ASSERT_OK(again_err);
  EXPECT_FALSE(again);
  EXPECT_EQ(db_.Scalar(count), "1");
  // Another moment is another warning; another company too.
  EXPECT_TRUE(models::Store_Warning_Once(BalanceWarning(8, "2026-11-03 01:00:03")).first);
  EXPECT_TRUE(models::Store_Warning_Once(BalanceWarning(9, "2026-11-02 01:00:03")).first);
  EXPECT_EQ(db_.Scalar(count), "2");

  db_.Exec("DELETE FROM warning WHERE t_pid = 8 AND t__ut = '2026-11-02 01:00:03'");
  EXPECT_TRUE(models::Store_Warning_Once(BalanceWarning(8, "2026-11-02 01:00:03")).first);
  EXPECT_FALSE(models::Store_Warning_Once(BalanceWarning(8, "2026-11-02 01:00:03")).first);
  // The row stored again and the one of the following day.
  EXPECT_EQ(db_.Scalar(count), "2");
  EXPECT_TRUE(log_.Starting("Add_Warning err:").empty());
}

// A store whose answer is lost while the server still holds it (here behind another session's
// table lock, past the read time-out) is tried again as a run does, and the held one goes through
// after: the warning is there once. Several stores of one warning at once: once too.
TEST_F(WarningTest, StoreTriedAgainWhileTheLostOneIsStillRunningWritesOnce) {
  // Both tables named in the lock below must exist before it is taken. Company 1 keeps this row
  // out of the counts for 2 and 3.
  ASSERT_TRUE(models::Store_Warning_Once(BalanceWarning(1, "2026-11-01 01:00:00")).first);
  const int64_t saved = conf::MysqlServer_ReadTimeout;
  // Must stay well below the 2500 ms for which the lock is held, or no store would time out.
  conf::MysqlServer_ReadTimeout = 1;
  models::Orm_Init();

  platform::sql::Pool locker(ormtest::OptionsFor(db_, 1));
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    (void)locker.Transaction([&](platform::sql::Tx& tx) {
      // A READ lock lets other sessions read but holds back their writes. It belongs to the
      // session, so UNLOCK has to run on the same tx.
      if (auto r = tx.Exec("LOCK TABLES warning READ, warning_delivery_stored READ"); r.err) {
        return r.err;
      }
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return tx.Exec("UNLOCK TABLES").err;
    });
    // Also reached when taking the lock failed, so the loop below cannot wait forever; the check
    // on lost then reports it.
    locked = true;
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int lost = 0;
  for (int i = 0; i < 20; ++i) {
    auto [stored, err] = models::Store_Warning_Once(BalanceWarning(2, "2026-11-02 01:00:00"));
    // The stored flag is left unchecked, since either the held store or this one may have written
    // the row.
    if (!err) break;
    // EXPECT and not ASSERT: returning here would destroy the running holder thread unjoined and
    // end the process.
    EXPECT_TRUE(err.Is(platform::ErrorCode::kUnreachable)) << err.message();
    ++lost;
  }
  holder.join();
  conf::MysqlServer_ReadTimeout = saved;
  models::Orm_Init();
  EXPECT_GE(lost, 1) << "the lock did not hold the store past its read time-out";
  // The held statements have ended once the lock is gone: a read now sees what they did.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM warning WHERE t_pid = 2"), "1");

  std::vector<std::thread> stores;
  std::atomic<int> stored{0};
  for (int i = 0; i < 6; ++i) {
    stores.emplace_back([&] {
      auto [now, err] = models::Store_Warning_Once(BalanceWarning(3, "2026-11-03 01:00:00"));
      // Stores that lose the race must come back without an error, just with false.
      EXPECT_FALSE(err) << err.message();
      if (now) ++stored;
    });
  }
  for (auto& t : stores) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM warning WHERE t_pid = 3"), "1");
}

TEST_F(WarningTest, ReloadAddsAndRenamesButNeverRemoves) {
  // Names stay in the process once loaded, so the check for an absent name needs ids no other test
  // has used.
  int64_t a = UniqueCompanyId(), b = UniqueCompanyId();
  db_.Exec("INSERT INTO warning_type (ID, t_name) VALUES (" + std::to_string(a) +
           ", '余额预警'), (" + std::to_string(b) + ", '旧')");
  EXPECT_FALSE(models::WarningType_Name(a).has_value());
  models::WarningType_Reload();
  EXPECT_EQ(models::WarningType_Name(a).value_or(""), "余额预警");
  EXPECT_EQ(models::WarningType_Name(b).value_or(""), "旧");

  db_.Exec("DELETE FROM warning_type WHERE ID = " + std::to_string(a));
  db_.Exec("UPDATE warning_type SET t_name = '新' WHERE ID = " + std::to_string(b));
  EXPECT_EQ(models::WarningType_Name(b).value_or(""), "旧") << "changes wait for the next pass";
  models::WarningType_Reload();
  // The row is gone from the table but a reload keeps the name already known, so the deleted type
  // can still be named.
  EXPECT_EQ(models::WarningType_Name(a).value_or(""), "余额预警");
  EXPECT_EQ(models::WarningType_Name(b).value_or(""), "新");
  EXPECT_EQ(models::WarningType_Snapshot().count(a), 1u);
}

}  // namespace
}  // namespace modelstest
