// The ORM's insert, update and query against the real MariaDB.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/platform/sql_test_util.h"
#include "models/Account/AccountSchema.h"
#include "models/Company/CompanySchema.h"
#include "models/Device/DeviceSchema.h"
#include "models/Warning/WarningSchema.h"
#include "platform/orm/orm.h"
#include "support/expect_ok.h"

namespace {

namespace orm = platform::orm;
using models::Company;
using models::CompanyBill;
using models::Device;
using models::Warning;
using ormtest::OptionsFor;
using ormtest::Recorder;
using platform::DateTime;

// Writes records through the ORM and checks the stored text with plain SQL through db_, then in
// many cases reads them back through the ORM, so a conversion error that cancels itself out on the
// round trip still shows. The fixture creates the tables with SyncSchema before each test body.
// Most calls go straight to pool_; those sent through rec_ are also recorded, which lets a test
// prove that no statement was sent. Expected date texts are in Shanghai time, which the fixture
// sets for the whole process.
DateTime At(int64_t unix_seconds) {
  return DateTime(platform::TimePoint(std::chrono::seconds(unix_seconds)));
}

// Members are built in the order db_, pool_, rec_, each from the one before, and destroyed in
// reverse, so the pool is gone before its database object.
class OrmOpsTest : public testing::Test {
 protected:
  OrmOpsTest() : pool_(OptionsFor(db_)), rec_(pool_) {
    // The expected texts need UTC+8: 1672502400 is 2022-12-31 16:00:00 in UTC but 2023-01-01
    // 00:00:00 in Shanghai. tzset makes the C library reread TZ.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::vector<const orm::Table*> all = {&models::DeviceModel(), &models::WarningModel(),
                                          &models::CompanyModel(), &models::CompanyBillModel(),
                                          &models::AdminModel()};
    auto err = orm::SyncSchema(pool_, all, "InnoDB");
    EXPECT_OK(err);
  }
  ~OrmOpsTest() override {
    unsetenv("TZ");
    tzset();
  }

  testsupport::TestDatabase db_;
  platform::sql::Pool pool_;
  Recorder rec_;
};

TEST_F(OrmOpsTest, InsertLeavesTheKeyToTheDatabaseAndStampsZeroTimes) {
  Warning w;
  w.T_pid = 7;
  w.T_tp = 1002;
  w.T_sn = "SN-1";
  w.T_Remark = "余额 ☃";
  w.T_State = 1;
  // Rounded down to whole seconds because the column keeps no fraction: a record stamped at
  // 12:00:05.7 reads back as 12:00:05, which would lie before an unrounded start of 12:00:05.4.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto [id, err] = orm::Insert(rec_, models::WarningModel(), w);
  ASSERT_OK(err);
  EXPECT_GT(id, 0);
  // Zero times are treated in two ways: t__ut and t_f_ut become NULL, while create_time and
  // update_time get the current time, the same value in both, hence the final 1.
  EXPECT_EQ(db_.Rows("SELECT t_pid, t_tp, t_sn, t__remark, t__ut, t_f_ut, t__msid, t__state, "
                     "create_time = update_time FROM warning WHERE ID = " +
                     std::to_string(id)),
            "7|1002|SN-1|余额 ☃|NULL|NULL|0|1|1");

  Warning r;
  r.Id = id;
  ASSERT_FALSE(orm::Read(pool_, models::WarningModel(), r, {"Id"}));
  EXPECT_EQ(r.T_Remark, "余额 ☃");
  EXPECT_TRUE(r.T_Ut.IsZero());
  EXPECT_FALSE(r.CreateTime.IsZero());
  EXPECT_GE(r.CreateTime.time_point(), before);
  EXPECT_LE(r.CreateTime.time_point(), std::chrono::system_clock::now());

  // A second insert of the same record gets its own key.
  auto second = orm::Insert(pool_, models::WarningModel(), w);
  // The first insert left w.Id at 0, so the database picks the key again. The next number is
  // certain because nothing else inserts into this table.
  EXPECT_EQ(second.first, id + 1);
}

TEST_F(OrmOpsTest, GivenKeyAndGivenTimesAreWrittenUnchanged) {
  Warning w;
  w.Id = 500;
  w.T_Ut = At(1675209599);  // 2023-02-01 07:59:59 in Shanghai
  w.CreateTime = At(1672502400);
  auto [id, err] = orm::Insert(pool_, models::WarningModel(), w);
  ASSERT_OK(err);
  EXPECT_EQ(id, 500);
  // UpdateTime was left at zero, so it is still stamped although CreateTime was given; each of the
  // two is decided by itself.
  EXPECT_EQ(db_.Rows("SELECT t__ut, create_time, update_time IS NOT NULL FROM warning WHERE ID = "
                     "500"),
            "2023-02-01 07:59:59|2023-01-01 00:00:00|1");
  auto [back, e] = orm::QueryOne(pool_, models::WarningModel(), {{"Id", int64_t{500}}});
  ASSERT_FALSE(e);
  EXPECT_EQ(back.T_Ut, w.T_Ut);
  EXPECT_EQ(back.CreateTime, w.CreateTime);
}

TEST_F(OrmOpsTest, EdgesOfTheDatetimeRangeAreStoredAndReadBackExactly) {
  // The years 9999 and 1000 are the ends of DATETIME, and 1600 is a leap year because it divides
  // by 400. A 64-bit count of nanoseconds from 1970 covers about 1677 to 2262, so three of these
  // four values would be lost if they passed through one.
  const char* texts[][2] = {{"9999-12-31 23:59:59", "1000-01-01 00:00:00"},
                            {"2024-02-29 00:00:00", "1600-02-29 23:59:59"}};
  int64_t id = 600;
  for (const auto& pair : texts) {
    Warning w;
    w.Id = ++id;
    w.T_Ut = *DateTime::ParseLocal(pair[0]);
    w.CreateTime = *DateTime::ParseLocal(pair[1]);
    auto [got, err] = orm::Insert(pool_, models::WarningModel(), w);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(db_.Rows("SELECT t__ut, create_time FROM warning WHERE ID = " + std::to_string(id)),
              std::string(pair[0]) + "|" + pair[1]);
    auto [back, e] = orm::QueryOne(pool_, models::WarningModel(), {{"Id", id}});
    ASSERT_FALSE(e);
    EXPECT_EQ(back.T_Ut, w.T_Ut) << pair[0];
    EXPECT_EQ(back.CreateTime, w.CreateTime) << pair[1];
  }
}

// The float nearest to 1234567.8 is exactly 1234567.75, yet 1234567.80 must be stored. The insert
// therefore has to send the short decimal form of the float, not its exact value.
TEST_F(OrmOpsTest, AmountsAreStoredWithTwoDecimalsAndReadBackAsFloat) {
  const struct {
    float money;
    const char* stored;
  } cases[] = {{0.12f, "0.12"},
               {12.5f, "12.50"},
               {-0.15f, "-0.15"},
               {99.99f, "99.99"},
               {1234567.8f, "1234567.80"}};
  for (const auto& c : cases) {
    Company co;
    co.T_name = "c";
    co.T_money = c.money;
    co.T_State = 1;
    auto [id, err] = orm::Insert(pool_, models::CompanyModel(), co);
    ASSERT_OK(err);
    EXPECT_EQ(db_.Scalar("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), c.stored);
    auto [back, e] = orm::QueryOne(pool_, models::CompanyModel(), {{"ID", id}});
    ASSERT_FALSE(e);
    EXPECT_EQ(back.T_money, std::strtof(c.stored, nullptr)) << c.stored;
  }
}

// CreateTime is named in the update and still keeps its stored value, while T_name was changed in
// the record but not named. The two passes show that field names and column names are both
// accepted.
TEST_F(OrmOpsTest, UpdateWritesNamedColumnsAndUpdateTimeButNeverCreateTime) {
  Company co;
  co.T_name = "before";
  co.T_money = 10;
  co.T_State = 1;
  co.CreateTime = At(1672502400);
  co.UpdateTime = At(1672502400);
  auto [id, err] = orm::Insert(pool_, models::CompanyModel(), co);
  ASSERT_OK(err);

  co.Id = id;
  co.T_name = "after";  // not named: stays
  co.T_money = 9.88f;
  co.CreateTime = At(1700000000);
  for (const auto& names : std::vector<std::vector<std::string>>{{"T_money", "CreateTime"},
                                                                 {"t_money", "create_time"}}) {
    auto e = orm::Update(pool_, models::CompanyModel(), co, names).second;
    ASSERT_OK(e);
    EXPECT_EQ(db_.Rows("SELECT t_name, t_money, create_time FROM company WHERE ID = " +
                       std::to_string(id)),
              "before|9.88|2023-01-01 00:00:00");
    // The record still carries 2023-01-01 00:00:00 as its UpdateTime, so a later value proves that
    // the update stamped the current time itself.
    EXPECT_EQ(db_.Scalar("SELECT update_time > '2023-01-01 00:00:00' FROM company"), "1");
  }
}

// Naming UpdateTime writes the record's value instead of the current time. Without that, a repeat
// in a later second would change the row and count 1 instead of 0.
TEST_F(OrmOpsTest, UpdateCountsRowsChangedNotRowsMatched) {
  Company co;
  co.T_money = 5;
  auto [id, err] = orm::Insert(pool_, models::CompanyModel(), co);
  ASSERT_OK(err);
  co.Id = id;
  co.T_money = 4;
  co.UpdateTime = At(1672502400);
  // update_time named: the record's own value, so a repeat changes nothing.
  auto first = orm::Update(pool_, models::CompanyModel(), co, {"T_money", "UpdateTime"});
  EXPECT_EQ(first.first, 1);
  auto again = orm::Update(pool_, models::CompanyModel(), co, {"T_money", "UpdateTime"});
  ASSERT_FALSE(again.second);
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(db_.Scalar("SELECT update_time FROM company"), "2023-01-01 00:00:00");
  co.Id = id + 100;  // no such row: not an error
  auto missing = orm::Update(pool_, models::CompanyModel(), co, {"T_money"});
  EXPECT_FALSE(missing.second);
  // A missing row and an unchanged row both give 0 without an error, so a caller can't tell them
  // apart by the count.
  EXPECT_EQ(missing.first, 0);
}

// Covers both kinds of key, the integer Id of Warning and the string T_sn of Device, each left at
// its default. The empty record of statements shows that the key is checked before anything is
// sent.
TEST_F(OrmOpsTest, ZeroKeyIsRefusedWithoutAStatement) {
  Warning w;
  w.T_Log = "x";
  Device d;
  auto [n, err] = orm::Update(rec_, models::WarningModel(), w, {"T_Log"});
  EXPECT_EQ(err.message(), "missed pk value");
  auto dev = orm::Update(rec_, models::DeviceModel(), d, {"T_pid"});
  EXPECT_EQ(dev.second.message(), "missed pk value");
  EXPECT_THAT(rec_.execs, testing::IsEmpty());
}

TEST_F(OrmOpsTest, StringKeyedRecordInsertsAndUpdates) {
  Device d;
  d.T_sn = "SN-9";
  d.T_pid = 3;
  d.T_VerifyTime = At(1675209599);
  ASSERT_FALSE(orm::Insert(pool_, models::DeviceModel(), d).second);
  d.T_pid = 4;
  // T_sn is the key here, so it selects the row; t__verify_time is not named and keeps its
  // inserted value.
  auto [n, err] = orm::Update(pool_, models::DeviceModel(), d, {"T_pid"});
  ASSERT_OK(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(db_.Rows("SELECT t_sn, t_pid, t__verify_time FROM device"),
            "SN-9|4|2023-02-01 07:59:59");
}

TEST_F(OrmOpsTest, QueriesMatchAllConditionsInOrder) {
  for (int i = 1; i <= 4; ++i) {
    CompanyBill b;
    // Gives the bills 1 to 4 the companies 1, 0, 1, 0, so each company has two.
    b.T_pid = i % 2;
    b.T_project = "p";
    b.T_bill = "bill " + std::to_string(i);
    b.T_charging = 0.12f * static_cast<float>(i);
    ASSERT_FALSE(orm::Insert(pool_, models::CompanyBillModel(), b).second);
  }
  auto [all, err] =
      orm::QueryAll(pool_, models::CompanyBillModel(),
                    {{"T_pid", int64_t{1}}, {"t_project", std::string("p")}}, {"-Id"});
  ASSERT_OK(err);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].T_bill, "bill 3");
  EXPECT_EQ(all[1].T_bill, "bill 1");
  // In float, 0.12f * 3 is one step below 0.36f. The match comes from the trip through the
  // database, not from the product.
  EXPECT_EQ(all[0].T_charging, 0.36f);

  // Bills 2 and 4 both match; more than one match is no error, and the order by Id decides that
  // bill 2 is returned.
  auto [one, e1] =
      orm::QueryOne(pool_, models::CompanyBillModel(), {{"T_pid", int64_t{0}}}, {"Id"});
  ASSERT_FALSE(e1);
  EXPECT_EQ(one.T_bill, "bill 2");

  auto [none, e2] = orm::QueryOne(pool_, models::CompanyBillModel(), {{"T_pid", int64_t{9}}});
  EXPECT_EQ(e2.message(), "<QuerySeter> no row found");
  EXPECT_EQ(none.Id, 0);

  CompanyBill key;
  key.Id = 1;
  key.T_pid = 0;  // wrong company: no row
  // Read takes its conditions from the record's current values of the named fields, so both Id and
  // T_pid must fit before the other fields are filled.
  EXPECT_EQ(orm::Read(pool_, models::CompanyBillModel(), key, {"Id", "T_pid"}).message(),
            "<QuerySeter> no row found");
  key.T_pid = 1;
  EXPECT_FALSE(orm::Read(pool_, models::CompanyBillModel(), key, {"Id", "T_pid"}));
  EXPECT_EQ(key.T_bill, "bill 1");

  auto [everything, e3] = orm::QueryAll(pool_, models::CompanyBillModel());
  ASSERT_FALSE(e3);
  EXPECT_EQ(everything.size(), 4u);
}

TEST_F(OrmOpsTest, NullColumnsWrittenByOthersReadAsZeroValues) {
  // Plain SQL leaves the nullable columns NULL, a state that the ORM's own insert avoids for
  // numbers such as t__msid, where it writes 0.
  db_.Exec("INSERT INTO warning (ID) VALUES (77)");
  auto [w, err] = orm::QueryOne(pool_, models::WarningModel(), {{"Id", int64_t{77}}});
  ASSERT_OK(err);
  EXPECT_EQ(w.T_pid, 0);
  EXPECT_EQ(w.T_sn, "");
  EXPECT_TRUE(w.T_Ut.IsZero());
  EXPECT_EQ(w.T_State, 0);  // the column default is 0, not 1
}

TEST_F(OrmOpsTest, OperationsRunInsideATransaction) {
  Company co;
  co.T_money = 1;
  co.T_State = 1;
  auto [id, err] = orm::Insert(pool_, models::CompanyModel(), co);
  ASSERT_OK(err);
  auto tx_err = pool_.Transaction(
      [&](platform::sql::Tx& tx) {
        // Each call takes tx rather than pool_; a call on the pool would run on another
        // connection, outside the transaction. The first error is returned at once, so no later
        // step runs.
        auto [c, e] = orm::QueryOne(tx, models::CompanyModel(), {{"Id", id}});
        if (e) return e;
        c.T_money -= 0.12f;
        if (auto ue = orm::Update(tx, models::CompanyModel(), c, {"T_money"}).second) return ue;
        CompanyBill b;
        b.T_pid = id;
        b.T_balance = c.T_money;
        return orm::Insert(tx, models::CompanyBillModel(), b).second;
      },
      platform::sql::Isolation::kReadCommitted);
  ASSERT_OK(tx_err);
  // Both columns show 1 - 0.12 = 0.88: the bill takes its balance from the updated record, without
  // a second read.
  EXPECT_EQ(db_.Rows("SELECT c.t_money, b.t_balance FROM company c JOIN company_bill b ON "
                     "b.t_pid = c.ID"),
            "0.88|0.88");
}

}  // namespace
