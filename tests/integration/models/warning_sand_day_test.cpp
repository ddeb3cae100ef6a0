// The grouped count of one day against the real MariaDB, held against per-company counting.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningSandDay.h"
#include "models_fixture.h"

namespace {

constexpr int kError = 3;
constexpr const char* kTable = "warning_sand_203105";
constexpr const char* kStart = "2031-05-10 00:00:00";
constexpr const char* kEnd = "2031-05-10 23:59:59";

// Companies, types and times of the seeded rows; the charged day is 2031-05-10.
const int64_t kCompanies[] = {7, 8, 1000000007, 12};
const int64_t kTypes[] = {0, 1, 2};
const char* const kTimes[] = {
    "2031-05-09 23:59:59",  // the day before: out
    "2031-05-10 00:00:00",  // first second: in
    "2031-05-10 12:34:56",  // in
    "2031-05-10 23:59:59",  // last second: in
    "2031-05-11 00:00:00",  // next day's first second: out
    "2031-05-01 08:00:00",  // another day of the month: out
};

class WarningSandDayTest : public modelstest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    db_.Exec(models::CREATE(kTable));
    // A random mix, so that no pair has a count the code could guess; company 12 gets nothing.
    std::mt19937 rng(20310510);
    std::string values;
    for (int64_t pid : {int64_t{7}, int64_t{8}, int64_t{1000000007}}) {
      for (int64_t ntype : {0, 1, 2, 5}) {
        for (const char* at : kTimes) {
          const int n = static_cast<int>(rng() % 4);
          for (int i = 0; i < n; ++i) {
            if (!values.empty()) values += ",";
            values += "(" + std::to_string(pid) + ", 1002, " + std::to_string(ntype) + ", 'o', '" +
                      at + "')";
          }
        }
      }
    }
    // Rows without a company or type are never anybody's.
    values +=
        ",(NULL, 1002, 1, 'o', '2031-05-10 10:00:00'),(7, 1002, NULL, 'o', "
        "'2031-05-10 10:00:00')";
    db_.Exec("INSERT INTO " + std::string(kTable) +
             " (t_pid, t_tp, t__ntype, t__notice, create_time) VALUES " + values);
    log_.Clear();
  }

  // Every record text of fn, with its level.
  template <class F>
  std::vector<std::string> Lines(F fn) {
    log_.Clear();
    fn();
    std::vector<std::string> out;
    for (const auto& r : log_.records()) out.push_back(std::to_string(r.level) + " " + r.text);
    return out;
  }
};

TEST_F(WarningSandDayTest, CountsEqualPerCompanyCountingWithBothBoundsIncluded) {
  const models::WarningSandDay day = models::WarningSandDay::Read(kTable, kStart, kEnd);
  ASSERT_FALSE(day.failed()) << day.err().message();
  int64_t total = 0;
  for (int64_t pid : kCompanies) {
    for (int64_t ntype : kTypes) {
      SCOPED_TRACE(std::to_string(pid) + "/" + std::to_string(ntype));
      const std::string in_window = db_.Scalar(
          "SELECT COUNT(*) FROM " + std::string(kTable) + " WHERE t_pid = " + std::to_string(pid) +
          " AND t__ntype = " + std::to_string(ntype) +
          " AND create_time IN ('2031-05-10 00:00:00', '2031-05-10 12:34:56', "
          "'2031-05-10 23:59:59')");
      EXPECT_EQ(day.Count(pid, ntype), std::stoll(in_window));
      EXPECT_EQ(day.Count(pid, ntype),
                models::Get_WarningSandNum(kTable, pid, ntype, kStart, kEnd));
      total += day.Count(pid, ntype);
    }
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(day.Count(12, 1), 0);
}

// The log of a run reads the same: the same records, in the same order, per company and type.
TEST_F(WarningSandDayTest, LogLinesEqualThoseOfPerCompanyCounting) {
  auto per_company = Lines([] {
    for (int64_t pid : kCompanies) {
      for (int64_t ntype : kTypes) models::Get_WarningSandNum(kTable, pid, ntype, kStart, kEnd);
    }
  });
  auto grouped = Lines([] {
    const models::WarningSandDay day = models::WarningSandDay::Read(kTable, kStart, kEnd);
    for (int64_t pid : kCompanies) {
      for (int64_t ntype : kTypes) day.Num(pid, ntype);
    }
  });
  ASSERT_EQ(per_company.size(), std::size(kCompanies) * std::size(kTypes));
  EXPECT_EQ(grouped, per_company);
}

// A missing table, and a name that is not a monthly table: every count 0, and per company and
// type the error-journal line of per-company counting.
TEST_F(WarningSandDayTest, FailedReadGivesZerosAndTheSameErrorLines) {
  for (std::string table : {"warning_sand_209901", "company` WHERE 1=1 -- ", "warning_sand"}) {
    SCOPED_TRACE(table);
    auto per_company = Lines([&] {
      for (int64_t pid : {7, 8}) {
        for (int64_t ntype : kTypes) {
          EXPECT_EQ(models::Get_WarningSandNum(table, pid, ntype, kStart, kEnd), 0);
        }
      }
    });
    auto grouped = Lines([&] {
      const models::WarningSandDay day = models::WarningSandDay::Read(table, kStart, kEnd);
      EXPECT_TRUE(day.failed());
      for (int64_t pid : {7, 8}) {
        for (int64_t ntype : kTypes) EXPECT_EQ(day.Num(pid, ntype), 0);
      }
    });
    ASSERT_EQ(per_company.size(), 6u);
    EXPECT_EQ(per_company.front().rfind(std::to_string(kError) + " 执行错误!!! ", 0), 0u);
    EXPECT_EQ(grouped, per_company);
  }
}

// An existing table without a row in the window is no failure: zeros with normal lines.
TEST_F(WarningSandDayTest, EmptyWindowCountsZeroWithNormalLines) {
  const char* start = "2031-05-20 00:00:00";
  const char* end = "2031-05-20 23:59:59";
  auto per_company = Lines([&] { models::Get_WarningSandNum(kTable, 7, 1, start, end); });
  auto grouped = Lines([&] {
    const models::WarningSandDay day = models::WarningSandDay::Read(kTable, start, end);
    EXPECT_FALSE(day.failed());
    EXPECT_EQ(day.Num(7, 1), 0);
  });
  EXPECT_EQ(grouped, per_company);
}

}  // namespace
