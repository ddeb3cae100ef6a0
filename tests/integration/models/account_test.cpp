// Company and administrator reads and the company copies in Redis, against the real servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "integration/models/models_fixture.h"
#include "integration/platform/private_redis.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Company/CompanyBill.h"
#include "support/expect_ok.h"

namespace modelstest {
namespace {

using models::Company;

// Levels the tests compare with a captured record's level: kInfo for an administrator that is not
// found, kError for a bill that could not be inserted.
constexpr int kInfo = 6;
constexpr int kError = 3;

// Adds a direct Redis connection to the storage fixture, so a test can inspect, plant or time a
// company copy without going through the models code it is checking.
class AccountTest : public StorageTest {
 protected:
  AccountTest()
      : redis_(testsupport::RequireServices().redis_host,
               testsupport::RequireServices().redis_port) {}

  // Writes the row by plain SQL, past the models code, so no copy appears in Redis. The money is
  // spliced in unquoted and must be a valid SQL number; the name goes between quotes unescaped, so
  // it must not contain a quote. Both times are fixed, which lets a test see whether update_time
  // moved.
  void InsertCompany(int64_t id, const std::string& money, int state, const std::string& name) {
    db_.Exec(
        "INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state, create_time, "
        "update_time) VALUES (" +
        std::to_string(id) + ", 3, '" + name + "', 'k" + std::to_string(id) + "', " + money + ", " +
        std::to_string(state) + ", '2026-03-04 05:06:07', '2026-03-04 05:06:07')");
  }
  // The name and t_wx are derived from the ID, so 21 gives "admin21" and "o21/x", the values the
  // single-administrator test expects back.
  void InsertAdmin(int64_t id, int64_t pid, int state) {
    db_.Exec("INSERT INTO admin (ID, t_pid, t_name, t_wx, t__state) VALUES (" + std::to_string(id) +
             ", " + std::to_string(pid) + ", 'admin" + std::to_string(id) + "', 'o" +
             std::to_string(id) + "/x', " + std::to_string(state) + ")");
  }
  // Must match the key the models code uses. With a different prefix the checks that a copy is
  // absent would pass for the wrong reason.
  std::string CopyKey(int64_t id) { return "redis_Company:" + std::to_string(id); }

  testsupport::RedisProbe redis_;
};

TEST_F(AccountTest, ReadCompanyIdWithoutCopyReadsTheDatabaseEveryTimeAndWritesNoCopy) {
  int64_t id = UniqueCompanyId();
  InsertCompany(id, "20.50", 1, "甲公司");

  auto [first, err] = models::Read_Company_id(id);
  ASSERT_OK(err);
  EXPECT_EQ(first.Id, id);
  EXPECT_EQ(first.T_name, "甲公司");
  EXPECT_FLOAT_EQ(first.T_money, 20.5f);
  EXPECT_EQ(first.CreateTime.LocalText(), "2026-03-04 05:06:07");

  // Changes the row behind the models code: 7.25 on the next read proves that the first read left
  // nothing behind that could answer instead.
  db_.Exec("UPDATE company SET t_money = 7.25 WHERE ID = " + std::to_string(id));
  auto [second, err2] = models::Read_Company_id(id);
  EXPECT_FLOAT_EQ(second.T_money, 7.25f);
  EXPECT_EQ(redis_.Command({"EXISTS", CopyKey(id)}), "0");
}

TEST_F(AccountTest, ReadCompanyIdOfInactiveCompanyIsNoRow) {
  int64_t id = UniqueCompanyId();
  InsertCompany(id, "1", 0, "gone");
  auto [r, err] = models::Read_Company_id(id);
  // The inactive row is reported exactly like a missing one, and the record that comes back has ID
  // 0.
  EXPECT_EQ(err.message(), "<QuerySeter> no row found");
  EXPECT_EQ(r.Id, 0);
}

TEST_F(AccountTest, UpdateCompanyWritesTheCopyThatIsServedEvenAfterTheRowTurnsInactive) {
  int64_t id = UniqueCompanyId();
  InsertCompany(id, "20.00", 1, "乙");
  auto [m, err] = models::Read_Company_id(id);
  ASSERT_OK(err);
  m.T_money = 12.5f;

  EXPECT_TRUE(models::Update_Company(m, {"T_money"}));
  EXPECT_EQ(db_.Scalar("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "12.50");
  // The update named T_money alone, yet update_time has moved from its seeded value too.
  EXPECT_NE(db_.Scalar("SELECT update_time FROM company WHERE ID = " + std::to_string(id)),
            "2026-03-04 05:06:07");
  auto lines = log_.Starting("Number of records updated in database:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Number of records updated in database: [1]");

  std::string copy = redis_.Command({"GET", CopyKey(id)});
  // The trailing comma pins the whole number: 12.5 matches, 12.51 would not.
  EXPECT_NE(copy.find("\"T_money\":12.5,"), std::string::npos) << copy;
  // The copy holds the record as passed, with the caller's UpdateTime.
  EXPECT_NE(copy.find("\"UpdateTime\":\"2026-03-04T05:06:07+08:00\""), std::string::npos) << copy;
  // The copy lives for one day, 86400 seconds. The lower bound leaves some minutes for a slow run,
  // and also fails on the negative replies Redis gives for a missing key or a key without expiry.
  int64_t ttl = std::stoll(redis_.Command({"TTL", CopyKey(id)}));
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, 86400);

  // Row and copy now disagree on purpose. Getting 12.5 and state 1 back, not 99 or a no-row error,
  // shows that the copy is served without consulting the row.
  db_.Exec("UPDATE company SET t__state = 0, t_money = 99 WHERE ID = " + std::to_string(id));
  auto [served, err2] = models::Read_Company_id(id);
  EXPECT_OK(err2);
  EXPECT_EQ(served.Id, id);
  EXPECT_FLOAT_EQ(served.T_money, 12.5f);
  EXPECT_EQ(served.T_State, 1);
}

TEST_F(AccountTest, UpdateCompanyOnMissingIdIsTrueAndStillWritesACopy) {
  Company m;
  m.Id = UniqueCompanyId();
  m.T_money = 3;
  // True means that the statement ran, not that a row matched: the logged count is 0, and the copy
  // is written regardless of it.
  EXPECT_TRUE(models::Update_Company(m, {"T_money"}));
  EXPECT_EQ(log_.Starting("Number of records updated in database:").at(0).text,
            "Number of records updated in database: [0]");
  EXPECT_EQ(redis_.Command({"EXISTS", CopyKey(m.Id)}), "1");
}

TEST_F(AccountTest, UpdateCompanyWithoutIdFailsSilently) {
  Company m;
  m.T_money = 3;
  EXPECT_FALSE(models::Update_Company(m, {"T_money"}));
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(AccountTest, CopyRoundTripKeepsEveryField) {
  Company c;
  c.Id = UniqueCompanyId();
  c.T_mid = 9;
  // Quotes, markup characters, a newline and, in the key, a trailing backslash would damage the
  // stored JSON or come back changed if escaping and unescaping did not mirror each other.
  c.T_name = "名\"<&>\n";
  c.T_key = "key\\";
  c.T_money = 0.12f;
  c.T_State = 1;
  c.CreateTime = *platform::DateTime::ParseLocal("2025-12-31 23:59:59");
  // A false result means the copy was written; the NaN test below expects true for a failure.
  EXPECT_FALSE(models::Redis_Company_Set(c));

  std::string copy = redis_.Command({"GET", CopyKey(c.Id)});
  EXPECT_NE(copy.find("\"T_money\":0.12,"), std::string::npos) << copy;
  auto [back, found] = models::Redis_Company_Get(std::to_string(c.Id));
  ASSERT_TRUE(found);
  EXPECT_EQ(back.Id, c.Id);
  EXPECT_EQ(back.T_mid, 9);
  EXPECT_EQ(back.T_name, c.T_name);
  EXPECT_EQ(back.T_key, c.T_key);
  // Exact equality is intended: the copy's short text 0.12 must parse back to the same float.
  EXPECT_EQ(back.T_money, 0.12f);
  EXPECT_EQ(back.T_State, 1);
  EXPECT_EQ(back.CreateTime, c.CreateTime);
  EXPECT_TRUE(back.UpdateTime.IsZero());
}

TEST_F(AccountTest, CopiesWrittenByOthersAreReadLeniently) {
  // A value of the wrong JSON type leaves its own field at zero and the others intact: in the
  // first case "12" gives money 0 while Id 5 and state 1 survive. Key names match in any letter
  // case, and unknown keys are skipped, so the T_money 9 nested under "extra" does not replace
  // 2.5.
  struct Case {
    const char* stored;
    int64_t id;
    float money;
    int64_t state;
  } cases[] = {
      {R"({"Id":5,"T_money":"12","T_State":1})", 5, 0, 1},
      {R"({"id":6,"t_money":2.5,"t_state":1,"extra":[1,{"T_money":9}]})", 6, 2.5f, 1},
      {R"({"Id":"7","T_money":4,"T_State":true})", 0, 4, 0},
      {"not json at all", 0, 0, 0},
      {R"([{"Id":8}])", 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string key = std::to_string(UniqueCompanyId());
    redis_.Command({"SETEX", "redis_Company:" + key, "60", c.stored});
    auto [r, found] = models::Redis_Company_Get(key);
    // Found reports that the key exists, not that its content could be used: text that is not
    // JSON, or an array, still counts as found and gives a zero record.
    EXPECT_TRUE(found) << c.stored;
    EXPECT_EQ(r.Id, c.id) << c.stored;
    EXPECT_EQ(r.T_money, c.money) << c.stored;
    EXPECT_EQ(r.T_State, c.state) << c.stored;
  }
  auto [none, found] = models::Redis_Company_Get(std::to_string(UniqueCompanyId()));
  EXPECT_FALSE(found);
  EXPECT_EQ(none.Id, 0);
}

TEST_F(AccountTest, CopyThatCannotBeEncodedIsNotWritten) {
  Company c;
  c.Id = UniqueCompanyId();
  // JSON has no way to write NaN, so encoding fails before anything is stored.
  c.T_money = std::nanf("");
  EXPECT_TRUE(models::Redis_Company_Set(c));
  EXPECT_EQ(redis_.Command({"EXISTS", CopyKey(c.Id)}), "0");
}

TEST_F(AccountTest, ReadCompanyAllGivesTheActiveCompanies) {
  int64_t a = UniqueCompanyId(), b = UniqueCompanyId(), c = UniqueCompanyId();
  InsertCompany(a, "1", 1, "a");
  InsertCompany(b, "2", 0, "b");
  InsertCompany(c, "3", 1, "c");
  std::vector<int64_t> ids;
  for (const auto& r : models::Read_Company_All()) ids.push_back(r.Id);
  // Sorted because this test checks which companies are listed, not their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{std::min(a, c), std::max(a, c)}));
}

// Page after page, in ID order, the pages give exactly the whole list, whatever the page size
// and wherever the inactive companies fall against the page boundaries; IDs of zero and below
// are listed first.
TEST_F(AccountTest, CompanyPagesGiveTheWholeListInIdOrder) {
  // Six of these nine are active; with the three rows added below, the list holds nine.
  const int states[] = {1, 0, 1, 1, 0, 0, 1, 1, 1};
  for (int state : states) {
    const int64_t id = UniqueCompanyId();
    InsertCompany(id, std::to_string(id % 97) + ".25", state, "公司" + std::to_string(id));
  }
  InsertCompany(-2147483647, "3.25", 1, "负号公司");
  InsertCompany(-4, "4.25", 1, "负四公司");
  // An insert of ID 0 would take the next AUTO_INCREMENT value instead.
  const int64_t zero = UniqueCompanyId();
  InsertCompany(zero, "5.25", 1, "零号公司");
  db_.Exec("UPDATE company SET ID = 0 WHERE ID = " + std::to_string(zero));
  auto text = [](const Company& c) {
    return std::to_string(c.Id) + "|" + c.T_name + "|" + c.T_key + "|" + std::to_string(c.T_money) +
           "|" + std::to_string(c.T_State) + "|" + c.CreateTime.Rfc3339();
  };
  std::vector<Company> all = models::Read_Company_All();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  std::vector<std::string> expected;
  for (const auto& c : all) expected.push_back(text(c));
  // Guards the comparison below, which would prove little if both reads missed the same rows. The
  // sorted list begins -2147483647, -4, 0.
  ASSERT_EQ(expected.size(), 9u);
  ASSERT_EQ(all[0].Id, -2147483647);
  ASSERT_EQ(all[2].Id, 0);

  for (int64_t limit : {1, 2, 3, 9, 50}) {
    std::vector<std::string> paged;
    // The cursor is an exclusive lower bound, so its start value has to lie below every ID,
    // negative ones included.
    int64_t after = models::kBeforeAnyCompanyId, pages = 0;
    for (;;) {
      auto [page, err] = models::Read_Company_Page(after, limit);
      ASSERT_OK(err);
      ++pages;
      for (const auto& c : page) paged.push_back(text(c));
      // A full page may or may not be the last, so the loop stops at the first short one, which
      // can be empty.
      if (static_cast<int64_t>(page.size()) < limit) break;
      after = page.back().Id;
    }
    EXPECT_EQ(paged, expected) << "page size " << limit;
    // Nine rows at size 2 take 5 pages, the last with one row; at size 3 they take 4, the last
    // empty; at size 50 a single page is enough.
    EXPECT_EQ(pages, 9 / limit + 1) << "page size " << limit;
  }
}

TEST_F(AccountTest, ReadAdminTpidListIsActiveOnlyHighestIdFirst) {
  InsertAdmin(10, 77, 1);
  InsertAdmin(12, 77, 0);
  InsertAdmin(15, 77, 1);
  InsertAdmin(11, 78, 1);
  InsertAdmin(13, 77, 2);
  std::vector<int64_t> ids;
  for (const auto& a : models::Read_Admin_Tpid_List(77)) ids.push_back(a.Id);
  // State 2 is left out just like state 0, so 12 and 13 are both missing; 11 belongs to company
  // 78.
  EXPECT_EQ(ids, (std::vector<int64_t>{15, 10}));
  EXPECT_TRUE(models::Read_Admin_Tpid_List(79).empty());
}

// The run's snapshot holds, for every company, exactly the list its per-company read gives.
TEST_F(AccountTest, ReadAdminActiveAllEqualsPerCompanyReads) {
  struct Row {
    int64_t id, pid;
    int state;
  };
  // Inserted out of ID order, so the snapshot cannot get the highest-first order from insertion.
  // Company 79 has an inactive administrator and nobody else, and 40 belongs to company 0.
  const Row rows[] = {{10, 77, 1}, {12, 77, 0}, {15, 77, 1}, {11, 78, 1}, {13, 77, 2},
                      {30, 78, 1}, {31, 79, 0}, {40, 0, 1},  {22, 78, 1}};
  for (const Row& r : rows) InsertAdmin(r.id, r.pid, r.state);
  // Active but inserted without t_pid: it must not appear among the six administrators counted
  // below.
  db_.Exec("INSERT INTO admin (ID, t_name, t__state) VALUES (50, 'no company', 1)");

  auto [snapshot, err] = models::Read_Admin_Active_All();
  ASSERT_OK(err);
  // 79 and 80 check that a company without active administrators gives an empty list, as its own
  // read does.
  for (int64_t pid : {77, 78, 79, 0, 80}) {
    std::vector<int64_t> queried;
    for (const auto& a : models::Read_Admin_Tpid_List(pid)) queried.push_back(a.Id);
    EXPECT_EQ(snapshot.Of(pid), queried) << pid;
  }
  // A literal list as well, since the loop above would pass if both reads were wrong in the same
  // way.
  EXPECT_EQ(snapshot.Of(78), (std::vector<int64_t>{30, 22, 11}));
  EXPECT_EQ(snapshot.admins(), 6u);     // active rows with a company: 10, 15, 11, 30, 40, 22
  EXPECT_EQ(snapshot.companies(), 3u);  // 0, 77, 78
}

TEST_F(AccountTest, ReadAdminActiveAllReportsAFailedRead) {
  InsertAdmin(10, 77, 1);
  // Renaming the column makes the real query fail in the server, so the error has to name t__state
  // and the snapshot has to stay empty.
  db_.Exec("ALTER TABLE admin CHANGE t__state t_state_gone int NOT NULL DEFAULT 0");
  auto [snapshot, err] = models::Read_Admin_Active_All();
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("t__state"), std::string::npos) << err.message();
  EXPECT_TRUE(snapshot.empty());
}

TEST_F(AccountTest, ReadAdminByidOfInactiveAdminLogsNoRow) {
  InsertAdmin(20, 5, 0);
  InsertAdmin(21, 5, 1);

  auto [inactive, err] = models::Read_Admin_Byid(20);
  EXPECT_EQ(err.message(), "<QuerySeter> no row found");
  // Unlike the company read, a miss returns the ID asked for, and state 1 although the row holds
  // 0. The empty name shows that nothing was loaded from the row.
  EXPECT_EQ(inactive.Id, 20);
  EXPECT_EQ(inactive.T_State, 1);
  EXPECT_EQ(inactive.T_name, "");
  auto lines = log_.Starting("Read_Admin_Byid");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Read_Admin_Byid [<QuerySeter> no row found]");
  EXPECT_EQ(lines[0].level, kInfo);

  auto [active, err2] = models::Read_Admin_Byid(21);
  EXPECT_OK(err2);
  EXPECT_EQ(active.T_name, "admin21");
  EXPECT_EQ(active.T_wx, "o21/x");
  // Still the one line from the miss: a successful read logs nothing under this prefix.
  EXPECT_EQ(log_.Starting("Read_Admin_Byid").size(), 1u);
}

TEST_F(AccountTest, AddCompanyBillInsertsACopyAndLogsFailuresAsErrors) {
  models::CompanyBill b;
  b.T_pid = 4;
  b.T_type = "扣费";
  b.T_project = "通知计费(天)";
  b.T_bill = "2026-12-30 短信 1 条";
  b.T_charging = 0.12f;
  b.T_balance = 9.88f;
  models::Add_CompanyBill(b);
  EXPECT_EQ(db_.Rows("SELECT t_pid, t_type, t_charging, t_balance, create_time IS NOT NULL FROM "
                     "company_bill"),
            "4|扣费|0.12|9.88|1");
  // The caller's record does not receive the new row's ID.
  EXPECT_EQ(b.Id, 0);

  db_.Exec("DROP TABLE company_bill");
  models::Add_CompanyBill(b);
  auto lines = log_.Starting("Add_CompanyBill err:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kError);
  // 1146 is the server's error number for a table that does not exist. The test takes no result
  // from the call, so the log line is where the failure shows.
  EXPECT_NE(lines[0].text.find("1146"), std::string::npos) << lines[0].text;
}

}  // namespace
}  // namespace modelstest
