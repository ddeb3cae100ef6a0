// One company's charge transaction (balance and bill) against the real MariaDB.

#include "models/Company/Charge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "integration/models/models_fixture.h"
#include "integration/platform/private_redis.h"
#include "models/Orm.h"
#include "platform/orm/orm.h"
#include "platform/text/decimal.h"
#include "platform/text/json.h"

namespace modelstest {
namespace {

using Status = models::ChargeResult::Status;

// Adds a direct Redis connection to the per-test database of StorageTest, so a test can check the
// stored rows and the cached copy without going through the models. The database is new for each
// test, but the Redis server is shared, which is why company ids must be unique.
class ChargeTest : public StorageTest {
 protected:
  ChargeTest()
      : redis_(testsupport::RequireServices().redis_host,
               testsupport::RequireServices().redis_port) {}

  // The balance goes into the SQL as text, so the column gets exactly the decimal written here and
  // no float rounding. Both stamps are fixed at 2026-01-01, which lets a test see whether a later
  // update was kept or rolled back.
  int64_t AddCompany(const std::string& money, int state) {
    int64_t id = UniqueCompanyId();
    db_.Exec(
        "INSERT INTO company (ID, t_name, t_money, t__state, create_time, update_time) "
        "VALUES (" +
        std::to_string(id) + ", '丙', " + money + ", " + std::to_string(state) +
        ", '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    return id;
  }
  // Project and day must fit what Charge_Company takes for the daily bill, and the day must open
  // T_bill, or the charge is refused. No company is set here: the stored row gets its t_pid from
  // the id passed to Charge_Company.
  static models::CompanyBill Bill(const std::string& day, float charge) {
    models::CompanyBill b;
    b.T_type = "扣费";
    b.T_project = "通知计费(天)";
    b.T_bill = day + " 短信 1 条, 电话 1 次";
    b.T_charging = charge;
    return b;
  }
  // Returns the column's own text, so "9.73" is compared to the cent and no float comes in
  // between.
  std::string Balance(int64_t id) {
    return db_.Scalar("SELECT t_money FROM company WHERE ID = " + std::to_string(id));
  }
  std::string BillCount(int64_t id) {
    return db_.Scalar("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + std::to_string(id));
  }
  // Gives the raw JSON stored under the company's key, or "(nil)" when there is no copy. Tests use
  // the latter to prove that a failed charge left Redis alone.
  std::string Copy(int64_t id) {
    return redis_.Command({"GET", "redis_Company:" + std::to_string(id)});
  }

  testsupport::RedisProbe redis_;
};

TEST_F(ChargeTest, ChargesOnceAndTheSecondCallOfTheDayIsAlreadyCharged) {
  int64_t id = AddCompany("10.00", 1);
  const float charge = 0.12f + 0.15f;
  // Computed in single precision like the returned record, so the comparisons below can ask for
  // exact equality.
  const float want = 10.0f - charge;

  models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", charge));
  ASSERT_EQ(r.status, Status::Charged) << r.err.message();
  EXPECT_EQ(r.balance_before, 10.0f);
  EXPECT_EQ(r.company.Id, id);
  EXPECT_EQ(r.company.T_money, want);
  EXPECT_FALSE(r.company.UpdateTime.IsZero());

  EXPECT_EQ(Balance(id), "9.73");
  // Rows joins the columns with "|". The last one is the IS NOT NULL test, so the closing 1 means
  // that create_time was filled in.
  EXPECT_EQ(db_.Rows("SELECT t_type, t_project, t_charging, t_balance, create_time IS NOT NULL "
                     "FROM company_bill WHERE t_pid = " +
                     std::to_string(id)),
            "扣费|通知计费(天)|0.27|9.73|1");
  // The returned record must carry the very stamp that was written, not one taken from a second
  // look at the clock.
  EXPECT_EQ(db_.Scalar("SELECT update_time FROM company WHERE ID = " + std::to_string(id)),
            r.company.UpdateTime.LocalText());
  std::string money;
  // The expected number is formatted as JSON from the same float. The comma after it in the search
  // keeps a longer number with the same first digits from matching.
  platform::text::AppendJsonFloat32(money, want);
  EXPECT_NE(Copy(id).find("\"T_money\":" + money + ","), std::string::npos) << Copy(id);
  EXPECT_EQ(log_.Starting("Number of records updated in database:").at(0).text,
            "Number of records updated in database: [1]");

  // Drops the records of the first charge; otherwise the check for no update record below would
  // find the old one.
  log_.Clear();
  models::ChargeResult again = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", charge));
  EXPECT_EQ(again.status, Status::AlreadyCharged);
  // A skipped call still reports the balance it read, which is now the reduced 9.73 and not the
  // 10.00 of the first call.
  EXPECT_EQ(again.balance_before, want);
  EXPECT_EQ(Balance(id), "9.73");
  EXPECT_EQ(BillCount(id), "1");
  EXPECT_TRUE(log_.Starting("Number of records updated in database:").empty());

  // Another day is charged on its own.
  EXPECT_EQ(models::Charge_Company(id, "2026-12-31", Bill("2026-12-31", 1)).status,
            Status::Charged);
  EXPECT_EQ(BillCount(id), "2");
}

TEST_F(ChargeTest, OnlyADailyNoticeBillOfThatDayCounts) {
  int64_t id = AddCompany("5.00", 1);
  // Two near misses. The first row starts with the day but has another type and project; the
  // second has the right type and project, but an x stands before the day. Neither may block the
  // charge, so 5.00 becomes 4.00.
  db_.Exec(
      "INSERT INTO company_bill (t_pid, t_type, t_project, t_bill, t_charging, t_balance) "
      "VALUES (" +
      std::to_string(id) + ", '充值', '充值', '2026-12-30 top-up', 0, 5), (" + std::to_string(id) +
      ", '扣费', '通知计费(天)', 'x2026-12-30', 0, 5)");
  EXPECT_EQ(models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 1)).status,
            Status::Charged);
  EXPECT_EQ(Balance(id), "4.00");
}

TEST_F(ChargeTest, ChargeReadsTheRowNotTheCachedCopy) {
  int64_t id = AddCompany("30.00", 1);
  // The copy says 1000 while the row says 30.00. A charge of 5 worked out from the copy would
  // leave 995; from the row it leaves 25.00.
  models::Company stale;
  stale.Id = id;
  stale.T_money = 1000;
  stale.T_State = 1;
  // Redis_Company_Set returns an error, so false means that the stale copy was really stored.
  ASSERT_FALSE(models::Redis_Company_Set(stale));
  models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 5));
  ASSERT_EQ(r.status, Status::Charged);
  EXPECT_EQ(r.balance_before, 30.0f);
  EXPECT_EQ(Balance(id), "25.00");
  EXPECT_EQ(models::Read_Company_id(id).first.T_money, 25.0f) << "the copy is refreshed";
}

TEST_F(ChargeTest, TwoConcurrentChargesOfOneDayWriteOneBill) {
  int64_t id = AddCompany("50.00", 1);
  // Each thread writes its own element and both are read only after the joins, so no lock is
  // needed.
  Status results[2];
  std::thread a(
      [&] { results[0] = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2)).status; });
  std::thread b(
      [&] { results[1] = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2)).status; });
  a.join();
  b.join();
  // Either thread may win, so the test counts outcomes instead of naming a winner. A double charge
  // would leave 46.00 instead of 48.00.
  int charged = (results[0] == Status::Charged) + (results[1] == Status::Charged);
  int skipped = (results[0] == Status::AlreadyCharged) + (results[1] == Status::AlreadyCharged);
  EXPECT_EQ(charged, 1);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(BillCount(id), "1");
  EXPECT_EQ(Balance(id), "48.00");
}

// Where the bill check cannot see the other charge (a cluster node whose row lock is its own),
// the database's key on company and day still refuses the second one: nothing is written.
TEST_F(ChargeTest, TheDaysKeyRefusesASecondChargeTheBillCheckDidNotSee) {
  int64_t id = AddCompany("20.00", 1);
  models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2));
  ASSERT_EQ(r.status, Status::Charged) << r.err.message();
  // Both comparisons in the select give 1 when true: the key row points at the bill's ID and has
  // the same create_time as the bill.
  EXPECT_EQ(db_.Rows("SELECT k.t_day, k.t_bill = b.ID, k.create_time = b.create_time FROM "
                     "fee_alert_charge_day k JOIN company_bill b ON b.t_pid = k.t_pid WHERE "
                     "k.t_pid = " +
                     std::to_string(id)),
            "2026-12-30|1|1");

  // Found charged by this run (a lost commit answer) or by another one.
  EXPECT_TRUE(models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2)).charged_by_this_run);
  // The last argument names the run. With another name the day is still found charged, but it is
  // not put down to the calling run.
  models::ChargeResult other = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2), {},
                                                      platform::SystemNow, "another run");
  EXPECT_EQ(other.status, Status::AlreadyCharged);
  EXPECT_FALSE(other.charged_by_this_run);

  // The other node's bill is not visible yet; its key is.
  db_.Exec("DELETE FROM company_bill WHERE t_pid = " + std::to_string(id));
  // With the bill deleted the bill check finds nothing, and the key row left in
  // fee_alert_charge_day stops the insert with MariaDB's duplicate-key error 1062. The balance
  // stays at 18.00, that is 20.00 less the first charge only.
  models::ChargeResult again = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 2));
  EXPECT_EQ(again.status, Status::Failed);
  EXPECT_NE(again.err.message().find("Error 1062"), std::string::npos) << again.err.message();
  EXPECT_EQ(Balance(id), "18.00");
  EXPECT_EQ(BillCount(id), "0");
  // The key covers company and day together, so the next day is free to be charged.
  EXPECT_EQ(models::Charge_Company(id, "2026-12-31", Bill("2026-12-31", 2)).status,
            Status::Charged);
}

TEST_F(ChargeTest, InactiveOrMissingCompanyIsNotFoundAndNothingIsWritten) {
  // The first id has a row with state 0, the second has no row at all; both must give the same
  // answer.
  for (int64_t id : {AddCompany("8.00", 0), UniqueCompanyId()}) {
    models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 1));
    EXPECT_EQ(r.status, Status::NotFound);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(BillCount(id), "0");
    EXPECT_EQ(Copy(id), "(nil)");
  }
  // The database is fresh, so the inactive company is its only row with state 0 and needs no id
  // here.
  EXPECT_EQ(db_.Scalar("SELECT t_money FROM company WHERE t__state = 0"), "8.00");
}

// A bill the already-charged test could not find again would be charged anew by every run.
TEST_F(ChargeTest, BillThatIsNotTheDaysDailyBillIsRefusedAndNothingIsWritten) {
  int64_t id = AddCompany("8.00", 1);
  // Each bill breaks one condition: this one has the right day and a wrong project, the next the
  // right project and the day before.
  models::CompanyBill other_project = Bill("2026-12-30", 1);
  other_project.T_project = "充值";
  models::CompanyBill other_day = Bill("2026-12-29", 1);
  for (const models::CompanyBill& b : {other_project, other_day}) {
    models::ChargeResult r = models::Charge_Company(id, "2026-12-30", b);
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.err.message(), "charge: the bill is not the daily bill of 2026-12-30");
  }
  EXPECT_EQ(Balance(id), "8.00");
  EXPECT_EQ(BillCount(id), "0");
  EXPECT_EQ(Copy(id), "(nil)");
}

TEST_F(ChargeTest, StampsComeFromTheGivenClock) {
  int64_t id = AddCompany("8.00", 1);
  // The clock stands at 01:00:05.700 and 01:00:05 is expected, so fractions are cut, not rounded
  // up. It is also a day later than the charged day, which comes from the argument alone.
  const platform::TimePoint at =
      testsupport::LocalTime(2026, 12, 31, 1, 0, 5) + std::chrono::milliseconds(700);
  models::ChargeResult r =
      models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 1), {}, [at] { return at; });
  ASSERT_EQ(r.status, Status::Charged) << r.err.message();
  EXPECT_EQ(db_.Scalar("SELECT update_time FROM company WHERE ID = " + std::to_string(id)),
            "2026-12-31 01:00:05");
  EXPECT_EQ(db_.Scalar("SELECT create_time FROM company_bill WHERE t_pid = " + std::to_string(id)),
            "2026-12-31 01:00:05");
}

TEST_F(ChargeTest, FailedBillInsertRollsTheBalanceBack) {
  int64_t id = AddCompany("8.00", 1);
  // Without this column the bill cannot be stored, so the charge must fail as a whole.
  db_.Exec("ALTER TABLE company_bill DROP COLUMN t_type");
  models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 1));
  EXPECT_EQ(r.status, Status::Failed);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(Balance(id), "8.00");
  // Still the stamp set by AddCompany, so no part of the company update was kept.
  EXPECT_EQ(db_.Scalar("SELECT update_time FROM company WHERE ID = " + std::to_string(id)),
            "2026-01-01 00:00:00");
  EXPECT_EQ(Copy(id), "(nil)");
}

// The stored balance is the exact decimal balance minus the charge as the bill stores it; the
// returned record (logs, remark, Redis copy) keeps the single-precision value.
TEST_F(ChargeTest, StoresTheExactDecimalBalance) {
  // For example, 100000.01 as a float is 100000.0078125; less 0.27 it becomes 99999.734375, which
  // would be stored as 99999.73. Decimal arithmetic gives 99999.74. The charge is rounded to cents
  // first: 0.35999998 counts as 0.36 and leaves 0.00.
  const struct {
    const char* balance;
    float charge;
    const char* stored;    // company.t_money and company_bill.t_balance
    const char* charging;  // company_bill.t_charging
  } cases[] = {
      {"12.00", 0.27f, "11.73", "0.27"},
      {"0.36", 0.35999998f, "0.00", "0.36"},                // single precision gives 2.9802322e-08
      {"100000.01", 0.27f, "99999.74", "0.27"},             // single precision stored 99999.73
      {"131072.07", 0.27f, "131071.80", "0.27"},            // single precision stored 131071.79
      {"123456789.12", 0.63f, "123456788.49", "0.63"},      // single precision stored 123456792.00
      {"-9999999999.72", 0.27f, "-9999999999.99", "0.27"},  // the column's lower end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance);
    const int64_t id = AddCompany(c.balance, 1);
    models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", c.charge));
    ASSERT_EQ(r.status, Status::Charged) << r.err.message();
    EXPECT_EQ(Balance(id), c.stored);
    EXPECT_EQ(db_.Rows("SELECT t_charging, t_balance FROM company_bill WHERE t_pid = " +
                       std::to_string(id)),
              std::string(c.charging) + "|" + c.stored);
    // strtof rounds the balance before the subtraction, so this value may differ from the stored
    // one: 123456789.12 becomes 123456792, and taking off 0.63 does not change it.
    EXPECT_EQ(r.company.T_money, std::strtof(c.balance, nullptr) - c.charge);
    std::string money;
    platform::text::AppendJsonFloat32(money, r.company.T_money);
    EXPECT_NE(Copy(id).find("\"T_money\":" + money + ","), std::string::npos) << Copy(id);
  }
}

TEST_F(ChargeTest, BalanceBeyondTheColumnFailsTheCompanyAndWritesNothing) {
  // The lowest value of a numeric(12,2). Taking off 0.12 gives -10000000000.11, which needs an
  // eleventh digit before the point.
  const int64_t id = AddCompany("-9999999999.99", 1);
  models::ChargeResult r = models::Charge_Company(id, "2026-12-30", Bill("2026-12-30", 0.12f));
  EXPECT_EQ(r.status, Status::Failed);
  EXPECT_NE(r.err.message().find("-10000000000.11, does not fit the numeric(12,2)"),
            std::string::npos)
      << r.err.message();
  EXPECT_EQ(Balance(id), "-9999999999.99");
  EXPECT_EQ(BillCount(id), "0");
  EXPECT_EQ(Copy(id), "(nil)");
}

// The run's cents of a charge (platform::text::FloatCents) are what the numeric(12,2) column
// makes of the double the storage layer binds for it.
TEST_F(ChargeTest, ChargeCentsAreTheColumnsRounding) {
  // 0.125f is held exactly and is a true tie between 0.12 and 0.13, while 0.145f, 0.005f and
  // 7.775f only lie close to one. The others add a negative amount, one that vanishes in cents,
  // and large amounts.
  const float values[] = {0.35999998f, 0.145f,         0.125f,     0.005f,
                          1.9499999f,  -0.019999996f,  131071.79f, 123456792.0f,
                          0.27f,       2.9802322e-08f, 7.775f,     45000.0f};
  for (float v : values) {
    // The database does the rounding itself. DECIMAL(14,2) has the two decimals of the column, so
    // it rounds alike, with more room before the point.
    auto res = models::DB().Query("SELECT CAST(? AS DECIMAL(14,2)) AS v",
                                  {platform::orm::AmountToDouble(v)});
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(*res.rows.at(0).at("v"), platform::text::CentsText(*platform::text::FloatCents(v)))
        << v;
  }
}

}  // namespace
}  // namespace modelstest
