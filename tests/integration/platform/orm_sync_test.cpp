// The ORM's schema sync (tables, indexes, added columns) against the real MariaDB.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/platform/sql_test_util.h"
#include "models/Account/AccountSchema.h"
#include "models/Company/CompanySchema.h"
#include "models/Device/DeviceSchema.h"
#include "models/Warning/WarningSchema.h"
#include "platform/orm/orm.h"

namespace {

namespace orm = platform::orm;
using ormtest::OptionsFor;
using ormtest::Recorder;

// Runs SyncSchema on databases that are empty, complete, partly built or blocked by a view, and
// compares the schema statements it sends with the state the server ends up in. The sync runs
// through rec_, whose record Ddl reduces to schema statements; preparation and checks go through
// db_ and so never appear in that record. The expected statements follow the table order given
// here, so changing this order changes what several tests expect.
std::vector<const orm::Table*> AllInOrder() {
  return {&models::DeviceModel(),      &models::WarningModel(),      &models::WarningSandModel(),
          &models::WarningTypeModel(), &models::AdminModel(),        &models::CompanyModel(),
          &models::CompanyBillModel(), &models::CompanyNoticeModel()};
}

// Looks at the start of the statement, so a query that merely mentions CREATE further on does not
// count. The match is case-sensitive.
bool IsDdl(const std::string& s) {
  return s.rfind("CREATE", 0) == 0 || s.rfind("ALTER", 0) == 0 || s.rfind("DROP", 0) == 0;
}

// Keeps the order of sending, which the tests compare as well as the texts.
std::vector<std::string> Ddl(const Recorder& r) {
  std::vector<std::string> out;
  for (const auto& s : r.execs) {
    if (IsDdl(s)) out.push_back(s);
  }
  return out;
}

class OrmSyncTest : public testing::Test {
 protected:
  OrmSyncTest() : pool_(OptionsFor(db_)), rec_(pool_) {}

  orm::SqlError Sync() { return orm::SyncSchema(rec_, AllInOrder(), engine()); }
  // Asks through pool_ rather than rec_, so the question leaves no trace in the recorded
  // statements.
  std::string engine() { return orm::DefaultEngine(pool_); }
  // Puts the columns and indexes of the whole database into one text, so that two states can be
  // compared with a single equality.
  std::string Snapshot() {
    return db_.Rows(
               "SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, "
               "COALESCE(COLUMN_DEFAULT, '-'), COLUMN_KEY, EXTRA FROM information_schema.columns "
               "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION") +
           "\n" +
           db_.Rows(
               "SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME FROM information_schema.statistics "
               "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, INDEX_NAME");
  }
  // The BASE TABLE filter leaves views out, which the test with a view named warning relies on.
  std::string Tables() {
    return db_.Rows(
        "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
  }
  // Gives "type|nullable|default". A column without a default shows "-", while one whose default
  // is NULL shows "NULL", since MariaDB reports that default as a word.
  std::string Column(const std::string& table, const std::string& column) {
    return db_.Rows(
        "SELECT COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '-') FROM "
        "information_schema.columns WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
        table + "' AND COLUMN_NAME = '" + column + "'");
  }
  // Creates one table as the service would, bypassing the recorder.
  void Precreate(const orm::Table& t, bool with_indexes = true) {
    // Uses the ORM's own statements, so a later sync finds these tables exactly as it would have
    // made them, apart from what a test then alters.
    db_.Exec(orm::CreateTableSql(t, "InnoDB"));
    if (with_indexes) {
      for (const auto& s : orm::CreateIndexSql(t)) db_.Exec(s);
    }
  }

  testsupport::TestDatabase db_;
  platform::sql::Pool pool_;
  Recorder rec_;
};

TEST_F(OrmSyncTest, ReportsTheServerDefaultEngine) {
  EXPECT_EQ(engine(), db_.Scalar("SELECT ENGINE FROM information_schema.engines WHERE SUPPORT = "
                                 "'DEFAULT'"));
}

TEST_F(OrmSyncTest, EmptyDatabaseGetsEightTablesAndFifteenIndexesInOrder) {
  ASSERT_FALSE(Sync());
  std::vector<std::string> expected;
  // Each table is followed directly by its own indexes before the next table starts. The texts
  // come from the ORM's generators, so this comparison proves order and completeness; the
  // catalogue queries below check the result itself.
  for (const auto* t : AllInOrder()) {
    expected.push_back(orm::CreateTableSql(*t, engine()));
    for (auto& s : orm::CreateIndexSql(*t)) expected.push_back(s);
  }
  EXPECT_EQ(Ddl(rec_), expected);
  EXPECT_EQ(Tables(),
            "admin\ncompany\ncompany_bill\ncompany_notice\ndevice\nwarning\nwarning_sand\n"
            "warning_type");
  // BINARY sorts by byte value whatever the collation: '_' is 0x5F and comes before the lower-case
  // letters, so device_t__state precedes device_t_monitor.
  EXPECT_EQ(db_.Rows("SELECT DISTINCT INDEX_NAME FROM information_schema.statistics WHERE "
                     "TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'PRIMARY' ORDER BY BINARY "
                     "INDEX_NAME"),
            "company_bill_t_pid\ncompany_bill_t_pid_t_bill\ncompany_notice_t_pid\ncompany_t_"
            "key\ndevice_t__state\n"
            "device_t_monitor\ndevice_t_online\ndevice_t_online_s\ndevice_t_pid\n"
            "warning_sand_t_pid\nwarning_t__ut\nwarning_t_id\nwarning_t_pid\nwarning_t_sn\n"
            "warning_t_tp");

  // Types, nullability and defaults as the server reports them.
  const struct {
    const char* table;
    const char* column;
    // Written as the server reports it, not as it was declared: the bigint of t__msid comes back
    // as bigint(20), and an empty string default as two quotes.
    const char* expect;
  } cases[] = {
      {"warning", "ID", "bigint(20)|NO|-"},
      {"warning", "t_pid", "int(11)|YES|NULL"},
      {"warning", "t__msid", "bigint(20)|YES|NULL"},
      {"warning", "t__state", "int(11)|NO|0"},
      {"warning", "t__ut", "datetime|YES|NULL"},
      {"warning", "t__log", "longtext|YES|NULL"},
      {"company", "t_money", "decimal(12,2)|NO|0.00"},
      {"company_bill", "t_type", "varchar(256)|NO|''"},
      {"company_bill", "t_bill", "longtext|NO|-"},
      {"admin", "t_mail", "varchar(200)|YES|NULL"},
      {"admin", "t_power", "int(11)|NO|0"},
      {"device", "t_sn", "varchar(256)|NO|-"},
      {"device", "t_protocol", "int(11)|NO|1"},
      {"device", "t__state", "int(11)|NO|1"},
      {"device", "t_online_s", "int(11)|NO|0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Column(c.table, c.column), c.expect) << c.table << "." << c.column;
  }
  // The device table is keyed by t_sn, so the sync must not add an ID column of its own.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM information_schema.columns WHERE TABLE_SCHEMA = "
                       "DATABASE() AND TABLE_NAME = 'device' AND COLUMN_NAME = 'ID'"),
            "0");
}

TEST_F(OrmSyncTest, CompleteSchemaSendsNoDdl) {
  ASSERT_FALSE(Sync());
  std::string before = Snapshot();
  // Without this, the statements of the first sync would still be in the record and the check for
  // none would fail.
  rec_.execs.clear();
  ASSERT_FALSE(Sync());
  EXPECT_THAT(Ddl(rec_), testing::IsEmpty());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(OrmSyncTest, PartialDatabaseGetsOnlyWhatIsMissing) {
  // Starts from the full schema and then removes two columns and one index, so that exactly three
  // statements are due.
  for (const auto* t : AllInOrder()) Precreate(*t);
  db_.Exec("ALTER TABLE warning DROP COLUMN t__msid");
  db_.Exec("ALTER TABLE company_bill DROP COLUMN t_type");
  db_.Exec("DROP INDEX company_t_key ON company");
  db_.Exec("ALTER TABLE warning MODIFY t__remark varchar(10)");  // another type: kept
  db_.Exec("ALTER TABLE admin ADD COLUMN extra_col int");        // unknown column: kept

  ASSERT_FALSE(Sync());
  EXPECT_THAT(
      Ddl(rec_),
      testing::ElementsAre(
          "ALTER TABLE `warning` ADD COLUMN `t__msid` bigint ",
          "CREATE INDEX `company_t_key` ON `company` (`t_key`);",
          "ALTER TABLE `company_bill` ADD COLUMN `t_type` varchar(256) NOT NULL DEFAULT ''"));
  EXPECT_EQ(Column("warning", "t__msid"), "bigint(20)|YES|NULL");
  EXPECT_EQ(Column("company_bill", "t_type"), "varchar(256)|NO|''");
  EXPECT_EQ(Column("warning", "t__remark"), "varchar(10)|YES|NULL");
  EXPECT_EQ(Column("admin", "extra_col"), "int(11)|YES|NULL");
  // The index covers one column, so one row in statistics means that it exists once.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE TABLE_SCHEMA = "
                       "DATABASE() AND INDEX_NAME = 'company_t_key'"),
            "1");
}

// A database made before the bill check had its index: the sync adds it to the existing table.
TEST_F(OrmSyncTest, OldBillTableGetsTheDayIndex) {
  for (const auto* t : AllInOrder()) Precreate(*t);
  db_.Exec("DROP INDEX company_bill_t_pid_t_bill ON company_bill");
  // An existing row shows that the index can be added to a table in use; the count at the end
  // checks that the row is still there.
  db_.Exec(
      "INSERT INTO company_bill (t_pid, t_type, t_project, t_bill) VALUES (3, 'x', 'y', "
      "'2024-03-04通知计费(天)')");

  ASSERT_FALSE(Sync());
  // A longtext column needs a prefix length in an index. Ten characters of '2024-03-04通知计费(天)' are
  // '2024-03-04', so the index tells bills apart by company and day.
  EXPECT_THAT(Ddl(rec_), testing::ElementsAre("CREATE INDEX `company_bill_t_pid_t_bill` ON "
                                              "`company_bill` (`t_pid`, `t_bill`(10));"));
  // SUB_PART is the prefix length and is NULL when the whole column is indexed, hence "-" for
  // t_pid and 10 for t_bill.
  EXPECT_EQ(db_.Rows("SELECT SEQ_IN_INDEX, COLUMN_NAME, IFNULL(SUB_PART, '-') FROM "
                     "information_schema.statistics WHERE TABLE_SCHEMA = DATABASE() AND "
                     "INDEX_NAME = 'company_bill_t_pid_t_bill' ORDER BY SEQ_IN_INDEX"),
            "1|t_pid|-\n2|t_bill|10");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM company_bill"), "1");
}

TEST_F(OrmSyncTest, MissingTablesAmongExistingOnesAreCreated) {
  Precreate(models::WarningModel());
  Precreate(models::AdminModel());
  ASSERT_FALSE(Sync());
  std::vector<std::string> creates;
  for (const auto& s : Ddl(rec_)) {
    // Cuts each statement before its column list and skips the index statements, leaving just the
    // table names in order.
    if (s.rfind("CREATE TABLE", 0) == 0) creates.push_back(s.substr(0, s.find(" (")));
  }
  EXPECT_THAT(creates, testing::ElementsAre("CREATE TABLE IF NOT EXISTS `device`",
                                            "CREATE TABLE IF NOT EXISTS `warning_sand`",
                                            "CREATE TABLE IF NOT EXISTS `warning_type`",
                                            "CREATE TABLE IF NOT EXISTS `company`",
                                            "CREATE TABLE IF NOT EXISTS `company_bill`",
                                            "CREATE TABLE IF NOT EXISTS `company_notice`"));
}

TEST_F(OrmSyncTest, FailingStatementStopsTheSyncWithLaterTablesAbsent) {
  // The view occupies the name of the second table in the order, so device is finished first and
  // the sync then fails at warning.
  db_.Exec("CREATE VIEW warning AS SELECT 1 AS x");
  auto err = Sync();
  EXPECT_TRUE(err);
  EXPECT_EQ(Tables(), "device");
  // Nothing after the failing statement was sent.
  auto ddl = Ddl(rec_);
  ASSERT_FALSE(ddl.empty());
  // The backquotes matter: `warning_sand`, the next table, would match without the closing one and
  // hide a sync that went on.
  EXPECT_THAT(ddl.back(), testing::HasSubstr("`warning`"));
}

}  // namespace
