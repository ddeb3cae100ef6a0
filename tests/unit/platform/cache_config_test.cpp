// The Redis handle's configuration text: reading, writing, the password kept out of display.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/cache/redis_cache.h"
#include "support/expect_ok.h"

namespace platform::cache {
namespace {

// Checks the text that carries the Redis settings from the configuration to the cache handle. One
// function writes the settings as JSON and another reads them back, and this is where the address
// is taken apart and the database number is converted. A separate writer makes the form for
// display, which must not reveal the password.
struct ConfigCase {
  const char* name;
  const char* conn;
  const char* db_num;
  const char* password;
  const char* want_conn;
  int64_t want_db;
  const char* want_password;
};

const ConfigCase kConfigCases[] = {
    {"Plain", "127.0.0.1:6379", "2", "", "127.0.0.1:6379", 2, ""},
    {"SchemeStrippedOnce", "redis://redis://h:1", "0", "", "redis://h:1", 0, ""},
    {"PasswordInAddress", "redis://pw@h:1", "0", "other", "h:1", 0, "pw"},
    {"FirstAtSplits", "a@b@h:1", "0", "", "b@h:1", 0, "a"},
    {"DbNumNotANumber", "h:1", "x1", "", "h:1", 0, ""},
    {"DbNumEmpty", "h:1", "", "", "h:1", 0, ""},
    {"DbNumTrailingJunk", "h:1", "3 ", "", "h:1", 0, ""},
    {"DbNumSigned", "h:1", "+4", "", "h:1", 4, ""},
    {"QuoteAndBackslashSurvive", "h:1", "1", "p\"w\\}", "h:1", 1, "p\"w\\}"},
};

class ConfigTextTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTextTest, ReadsBackAsConfigured) {
  const ConfigCase& c = GetParam();
  std::string text = ConfigText("redis_X", c.conn, c.db_num, c.password);
  auto [s, err] = ParseConfigText(text);
  ASSERT_OK(err);
  EXPECT_EQ(s.key, "redis_X");
  EXPECT_EQ(s.conn, c.want_conn);
  EXPECT_EQ(s.db_num, c.want_db);
  EXPECT_EQ(s.password, c.want_password);
}

// Uses each row's name as the test's suffix, so the names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigTextTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigText, MembersInOrderAndEscaped) {
  EXPECT_EQ(ConfigText("redis_Device", "h:1", "0", "pw"),
            R"({"key":"redis_Device","conn":"h:1","dbNum":"0","password":"pw"})");
  EXPECT_EQ(ConfigText("k", "a\"b", "0", ""),
            R"({"key":"k","conn":"a\"b","dbNum":"0","password":""})");
}

TEST(ConfigText, SentinelsOnlyWhenSetAndReadBackAsAList) {
  EXPECT_EQ(
      ConfigText("k", "h:1", "0", "pw", "s1:26379, s2:26380", "fee"),
      R"({"key":"k","conn":"h:1","dbNum":"0","password":"pw","sentinels":"s1:26379, s2:26380","masterName":"fee"})");
  // The trailing comma must not add an empty sentinel, and the space after the first comma is
  // trimmed.
  auto [s, err] = ParseConfigText(ConfigText("k", "h:1", "0", "", "s1:26379, s2:26380,", "fee"));
  ASSERT_OK(err);
  EXPECT_EQ(s.sentinels, (std::vector<std::string>{"s1:26379", "s2:26380"}));
  EXPECT_EQ(s.master_name, "fee");
  auto [plain, plain_err] = ParseConfigText(ConfigText("k", "h:1", "0", ""));
  ASSERT_OK(plain_err);
  EXPECT_TRUE(plain.sentinels.empty());
}

TEST(ConfigText, DisplayFormNeverCarriesThePassword) {
  EXPECT_EQ(ConfigTextForDisplay("redis_Company", "h:1", "3"),
            R"({"key":"redis_Company","conn":"h:1","dbNum":"3"})");
  // Leaving out the password member is not enough, since an address can carry one before the @;
  // that part must go while the host stays visible.
  std::string shown = ConfigTextForDisplay("k", "redis://secret@h:1", "0");
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("h:1"), std::string::npos) << shown;
}

TEST(ConfigText, MissingConnIsAnError) {
  // The address is the one member tested as required; a text that is not JSON is also reported as
  // an error, not thrown to the caller.
  EXPECT_TRUE(ParseConfigText(R"({"key":"k"})").second);
  EXPECT_TRUE(ParseConfigText("not json").second);
}

}  // namespace
}  // namespace platform::cache
