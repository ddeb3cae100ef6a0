// The company copy's JSON: writing, lenient reading and round trips.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "models/Account/Company.h"
#include "support/expect_ok.h"

namespace models {
namespace {

using platform::DateTime;

// Runs the test body in one local zone and puts the previous one back.
class ZoneTest : public ::testing::Test {
 protected:
  // Gives every test a known zone, so that the expected offset +08:00 does not depend on the
  // machine. A test that needs another zone calls UseZone again in its body.
  void SetUp() override { UseZone("Asia/Shanghai"); }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // TZ was not set before the test, so it has to be removed again; any value put there would
      // choose a zone instead of leaving the system's default.
      unsetenv("TZ");
    }
    // The C library takes up a changed TZ for certain only through tzset, so each change is
    // followed by this call.
    tzset();
  }
  // May be called several times in one test. Only the first call records the previous zone;
  // otherwise a switch from Asia/Shanghai to UTC would record Shanghai as the old value and
  // TearDown would leave it set for later tests.
  void UseZone(const char* zone) {
    if (!saved_) {
      const char* tz = std::getenv("TZ");
      // Copied into a string before setenv runs, because the pointer from getenv may not stay
      // valid once the variable changes.
      if (tz) old_ = tz;
      saved_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Kept apart from old_, since an empty old_ after saving has a meaning of its own: TZ was not
  // set.
  bool saved_ = false;
  std::optional<std::string> old_;
};

// Reads the text in the zone set at that moment, so UseZone must come first. The result is
// dereferenced unchecked, which makes a well-formed text a precondition.
DateTime Local(const char* text) { return *DateTime::ParseLocal(text); }

using CompanyJson = ZoneTest;

TEST_F(CompanyJson, MembersInOrderEscapedWithLocalOffset) {
  Company c;
  c.Id = 12;
  c.T_mid = 3;
  c.T_name = "名<a>&\"\\\n\t\x01\xe2\x80\xa8";
  // A byte that cannot occur in UTF-8; the writer replaces it with U+FFFD instead of failing.
  c.T_key = "\xff";
  c.T_money = 12.5f;
  c.T_State = 1;
  c.CreateTime = Local("2026-03-04 05:06:07");
  auto [text, err] = Company_ToJson(c);
  ASSERT_OK(err);
  // UpdateTime was never set, and this zero time is written in UTC with a Z although the local
  // zone is Shanghai.
  EXPECT_EQ(text,
            R"({"Id":12,"T_mid":3,"T_name":"名\u003ca\u003e\u0026\"\\\n\t\u0001\u2028",)"
            R"("T_key":"\ufffd","T_money":12.5,"T_State":1,)"
            R"("CreateTime":"2026-03-04T05:06:07+08:00","UpdateTime":"0001-01-01T00:00:00Z"})");
}

TEST_F(CompanyJson, TimesInUtcEndInZAndKeepNonZeroFractions) {
  UseZone("UTC");
  Company c;
  // 250 ms must appear as .25, without the trailing zero, while the whole second in UpdateTime
  // gets no fraction at all.
  c.CreateTime =
      DateTime(Local("2026-03-04 05:06:07").time_point() + std::chrono::milliseconds(250));
  c.UpdateTime = Local("2026-03-04 05:06:07");
  std::string text = Company_ToJson(c).first;
  EXPECT_NE(
      text.find(R"("CreateTime":"2026-03-04T05:06:07.25Z","UpdateTime":"2026-03-04T05:06:07Z")"),
      std::string::npos)
      << text;
}

// The digits are chosen for a float, not for the double it widens to: 0.12f is written as 0.12,
// though its exact value is slightly different. Very small and very large balances switch to an
// exponent.
TEST_F(CompanyJson, BalanceIsTheShortestNumberThatReadsBackAsTheSameFloat) {
  struct {
    float money;
    const char* member;
  } cases[] = {{12.5f, "12.5"},   {0.12f, "0.12"}, {100.0f, "100"},  {0.0f, "0"},
               {-3.27f, "-3.27"}, {1e-7f, "1e-7"}, {1e21f, "1e+21"}, {9.73f, "9.73"}};
  for (const auto& c : cases) {
    Company r;
    r.T_money = c.money;
    std::string text = Company_ToJson(r).first;
    // The comma after the number makes the match complete: without it, an expected 100 would also
    // be found in 1000.
    EXPECT_NE(text.find(std::string("\"T_money\":") + c.member + ","), std::string::npos) << text;
    EXPECT_EQ(Company_FromJson(text).T_money, c.money) << text;
  }
}

// Times cannot leave years 0 to 9999 here (the clock spans 1677 to 2262), so only a balance
// that is not finite makes the text fail.
TEST_F(CompanyJson, UnencodableRecordsGiveAnError) {
  Company nan_money;
  nan_money.T_money = std::numeric_limits<float>::quiet_NaN();
  Company inf_money;
  inf_money.T_money = -std::numeric_limits<float>::infinity();
  for (const Company* c : {&nan_money, &inf_money}) {
    auto [text, err] = Company_ToJson(*c);
    EXPECT_TRUE(err);
    // An error comes with an empty text, so a caller never receives half a record.
    EXPECT_EQ(text, "");
  }
}

TEST_F(CompanyJson, RoundTripGivesTheSameRecord) {
  Company c;
  c.Id = 2147483000;
  c.T_mid = -4;
  c.T_name = "公司 \"A\"";
  c.T_key = "k<>";
  // The nearest float is 1234567.75. Both sides of the later comparison are floats, so it can
  // demand exact equality.
  c.T_money = 1234567.8f;
  c.T_State = 1;
  c.CreateTime = Local("2020-02-29 12:00:00");
  c.UpdateTime = Local("2026-12-31 01:00:00");
  Company back = Company_FromJson(Company_ToJson(c).first);
  EXPECT_EQ(back.Id, c.Id);
  EXPECT_EQ(back.T_mid, c.T_mid);
  EXPECT_EQ(back.T_name, c.T_name);
  EXPECT_EQ(back.T_key, c.T_key);
  EXPECT_EQ(back.T_money, c.T_money);
  EXPECT_EQ(back.T_State, c.T_State);
  EXPECT_EQ(back.CreateTime, c.CreateTime);
  EXPECT_EQ(back.UpdateTime, c.UpdateTime);
}

// Takes the first and last dates of the range through text and back. Only CreateTime's text is
// spelled out; UpdateTime is checked by its value and local text after reading.
TEST_F(CompanyJson, EdgesOfTheDatetimeRangeRoundTrip) {
  struct Case {
    const char* zone;
    const char* create;
    const char* create_text;
    const char* update;
  } cases[] = {
      {"Asia/Shanghai", "9999-12-31 23:59:59", "9999-12-31T23:59:59+08:00", "1000-01-01 00:00:00"},
      {"UTC", "9999-12-31 23:59:59", "9999-12-31T23:59:59Z", "1000-01-01 00:00:00"},
      {"UTC", "2024-02-29 23:59:59", "2024-02-29T23:59:59Z", "1000-03-01 00:00:00"},
  };
  for (const auto& c : cases) {
    // Must precede the Local calls, and the same zone must hold until LocalText, or the local
    // texts would not match.
    UseZone(c.zone);
    Company r;
    r.Id = 1;
    r.CreateTime = Local(c.create);
    r.UpdateTime = Local(c.update);
    auto [text, err] = Company_ToJson(r);
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(text.find(std::string("\"CreateTime\":\"") + c.create_text + "\""), std::string::npos)
        << text;
    Company back = Company_FromJson(text);
    EXPECT_EQ(back.CreateTime, r.CreateTime) << c.zone;
    EXPECT_EQ(back.UpdateTime, r.UpdateTime) << c.zone;
    EXPECT_EQ(back.CreateTime.LocalText(), c.create) << c.zone;
    EXPECT_EQ(back.UpdateTime.LocalText(), c.update) << c.zone;
  }
}

// The text to read, followed by the members expected from it; a member that could not be read is
// expected as zero or empty.
struct ReadCase {
  const char* name;
  const char* text;
  int64_t id;
  float money;
  int64_t state;
  const char* company_name;
};

// A member of the wrong type or out of range is skipped and keeps what it had, so "Id":5 followed
// by "id":"x" stays 5. A text that is not one complete JSON object gives an empty record, even if
// good members came first. 16777217 is 2^24 + 1, which a float cannot hold, so it becomes
// 16777216; 1e39 exceeds the float range, and 9223372036854775808 is one above the int64 maximum.
const ReadCase kReadCases[] = {
    {"KeysIgnoreCase", R"({"ID":4,"t_MONEY":2.5,"t_state":1,"t_name":"n"})", 4, 2.5f, 1, "n"},
    {"LongSFoldsToS", "{\"T_\xc5\xbftate\":1}", 0, 0, 1, ""},
    {"UnknownKeysIgnored", R"({"Id":4,"Other":{"Id":9},"List":[1,2]})", 4, 0, 0, ""},
    {"MoneyAsStringIsZero", R"({"Id":4,"T_money":"12"})", 4, 0, 0, ""},
    {"IntegerMoney", R"({"T_money":16777217})", 0, 16777216.0f, 0, ""},
    {"MoneyBeyondFloatIsZero", R"({"T_money":1e39})", 0, 0, 0, ""},
    {"FloatIdIsZero", R"({"Id":4.0,"T_State":1})", 0, 0, 1, ""},
    {"IdBeyondInt64IsZero", R"({"Id":9223372036854775808})", 0, 0, 0, ""},
    {"NumberAsNameIsEmpty", R"({"T_name":5,"Id":3})", 3, 0, 0, ""},
    {"ObjectAsIdIsZero", R"({"Id":{"v":1},"T_State":1})", 0, 0, 1, ""},
    {"NullLeavesTheEarlierValue", R"({"Id":5,"Id":null})", 5, 0, 0, ""},
    {"MismatchLeavesTheEarlierValue", R"({"Id":5,"id":"x"})", 5, 0, 0, ""},
    {"NotJson", "redis copy", 0, 0, 0, ""},
    {"Truncated", R"({"Id":5,"T_State":1)", 0, 0, 0, ""},
    {"TrailingText", R"({"Id":5} x)", 0, 0, 0, ""},
    {"TopLevelArray", R"([{"Id":5}])", 0, 0, 0, ""},
    {"TopLevelNull", "null", 0, 0, 0, ""},
    {"Empty", "", 0, 0, 0, ""},
};

class CompanyJsonRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CompanyJsonRead, LenientReading) {
  const ReadCase& c = GetParam();
  Company r = Company_FromJson(c.text);
  EXPECT_EQ(r.Id, c.id);
  EXPECT_EQ(r.T_money, c.money);
  EXPECT_EQ(r.T_State, c.state);
  EXPECT_EQ(r.T_name, c.company_name);
  // None of the texts names T_mid or CreateTime, so both must keep their defaults.
  EXPECT_EQ(r.T_mid, 0);
  EXPECT_TRUE(r.CreateTime.IsZero());
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, CompanyJsonRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One unreadable time costs only that member; those after it are still read.
TEST_F(CompanyJson, BadTimeTextIsTheZeroTime) {
  Company r = Company_FromJson(
      R"({"CreateTime":"yesterday","UpdateTime":"2026-03-04T05:06:07+08:00","Id":1})");
  EXPECT_TRUE(r.CreateTime.IsZero());
  EXPECT_EQ(r.UpdateTime, Local("2026-03-04 05:06:07"));
  EXPECT_EQ(r.Id, 1);
}

}  // namespace
}  // namespace models
