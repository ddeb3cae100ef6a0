// The fan-out's pieces without servers: template data, template identifier, dedup key, bindings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "WarningNotice/WarningNotice.h"

namespace WarningNotice {
namespace {

// Runs the notice-building functions on fixed tables of inputs and compares each result with a
// literal. The template-data test fills a warning, turns it into the template structure and then
// into JSON, so it covers cutting, time formatting and escaping in one pass. It alone uses this
// fixture, because only its cases depend on the local time zone. The key and binding tests are
// plain tests on pure text, and no case depends on an earlier one.
class WarningNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX offsets count westward, so "CST-8" means eight hours ahead of UTC. With no
    // daylight-saving rule, every wall-clock text in the table names exactly one instant.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the changed TZ before any local time is parsed or formatted.
    tzset();
  }
};

struct JsonCase {
  const char* name;
  const char* company;
  const char* type;
  const char* device;
  const char* remark;
  const char* time;  // local wall-clock text, or "" for the zero value
  // Compared as a whole string, so key order and the spelling of escapes count too.
  const char* want;
};

TEST_F(WarningNoticeTest, TemplateDataJsonBytes) {
  const JsonCase cases[] = {
      {"plain", "北京冷链", "余额不足", "冷库1号", "余额 9.5 元", "2026-12-31 01:00:07",
       R"({"thing22":{"value":"北京冷链"},"thing38":{"value":"余额不足"},)"
       R"("thing2":{"value":"冷库1号"},"time4":{"value":"2026-12-31 01:00:07"},)"
       R"("thing5":{"value":"余额 9.5 元"}})"},
      {"12-character company is cut to 7 and ...", "一二三四五六七八九十甲乙", "t", "", "",
       "2027-03-04 05:06:09",
       R"({"thing22":{"value":"一二三四五六七..."},"thing38":{"value":"t"},)"
       R"("thing2":{"value":""},"time4":{"value":"2027-03-04 05:06:09"},)"
       R"("thing5":{"value":""}})"},
      {"10 characters stay whole", "一二三四五六七八九十", "", "", "", "",
       R"({"thing22":{"value":"一二三四五六七八九十"},"thing38":{"value":""},)"
       R"("thing2":{"value":""},"time4":{"value":"0001-01-01 00:00:00"},)"
       R"("thing5":{"value":""}})"},
      {"html characters", "A&B<c>", "", "", "", "",
       R"({"thing22":{"value":"A\u0026B\u003cc\u003e"},"thing38":{"value":""},)"
       R"("thing2":{"value":""},"time4":{"value":"0001-01-01 00:00:00"},)"
       R"("thing5":{"value":""}})"},
      {"quotes and control characters", "", "", "a\"b\\c", "\n\r\t\x01\x0c\x1f", "",
       R"({"thing22":{"value":""},"thing38":{"value":""},)"
       R"("thing2":{"value":"a\"b\\c"},"time4":{"value":"0001-01-01 00:00:00"},)"
       R"("thing5":{"value":"\n\r\t\u0001\u000c\u001f"}})"},
      {"invalid bytes and line separators", "x\xffy", "\xe2\x80\xa8\xe2\x80\xa9", "\xc3", "", "",
       R"({"thing22":{"value":"x\ufffdy"},"thing38":{"value":"\u2028\u2029"},)"
       R"("thing2":{"value":"\ufffd"},"time4":{"value":"0001-01-01 00:00:00"},)"
       R"("thing5":{"value":""}})"},
      {"device name and remark cut at 20", "", "", "abcdefghijklmnopqrstu",
       "设备温度超出上限，请尽快检查冷库设备状态与制冷", "",
       R"({"thing22":{"value":""},"thing38":{"value":""},)"
       R"("thing2":{"value":"abcdefghijklmnopq..."},"time4":{"value":"0001-01-01 00:00:00"},)"
       R"("thing5":{"value":"设备温度超出上限，请尽快检查冷库设..."}})"},
      {"cut before escaping", "&&&&&&&&&&&&", "", "", "", "",
       R"({"thing22":{"value":"\u0026\u0026\u0026\u0026\u0026\u0026\u0026..."},)"
       R"("thing38":{"value":""},"thing2":{"value":""},)"
       R"("time4":{"value":"0001-01-01 00:00:00"},"thing5":{"value":""}})"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    models::Warning w;
    w.T_D_name = c.device;
    w.T_Remark = c.remark;
    // An empty text leaves T_Ut at its default, which must print as 0001-01-01 00:00:00.
    if (*c.time != '\0') {
      auto t = platform::DateTime::ParseLocal(c.time);
      // Ends the test on an unparsable time, before the empty optional would be dereferenced.
      ASSERT_TRUE(t.has_value());
      w.T_Ut = *t;
    }
    EXPECT_EQ(Wx_d_struct_Json(Wx_d_struct_Of(w, c.company, c.type)), c.want);
  }
}

TEST(WarningNotice, TemplateIdentifierHas43Characters) { EXPECT_EQ(Wx_Templateid.size(), 43u); }

// The serial number goes in unescaped between the bars: an empty one leaves "||", and a bar inside
// it stays as it is.
TEST(WarningNotice, DeduplicationKey) {
  struct Case {
    int64_t admin;
    const char* sn;
    int64_t tp;
    const char* want;
  };
  const Case cases[] = {{12, "", 1002, "A12||1002"}, {7, "SN|01", 5, "A7|SN|01|5"}};
  for (const Case& c : cases) {
    models::Warning w;
    w.T_sn = c.sn;
    w.T_tp = c.tp;
    EXPECT_EQ(WarningToAdmin_Key(c.admin, w), c.want);
  }
}

// Items are split at "|" with empty ones kept, so "" yields one and "||" three. An item needs
// exactly one "/" with text before it; the part after may be empty, as in "o2/".
TEST(WarningNotice, BindingSplit) {
  using K = Wx_binding::Kind;
  struct Case {
    const char* T_wx;
    std::vector<std::pair<K, std::string>> want;  // kind and openid (or the item when not sent)
  };
  const Case cases[] = {
      {"o1/a|o2/b", {{K::kSend, "o1"}, {K::kSend, "o2"}}},
      {"o1/a|", {{K::kSend, "o1"}, {K::kBadParts, ""}}},
      {"|o2/b", {{K::kBadParts, ""}, {K::kSend, "o2"}}},
      {"/a|o2/", {{K::kEmptyOpenid, "/a"}, {K::kSend, "o2"}}},
      {"o1/a/b|o1a", {{K::kBadParts, "o1/a/b"}, {K::kBadParts, "o1a"}}},
      {"", {{K::kBadParts, ""}}},
      {"||", {{K::kBadParts, ""}, {K::kBadParts, ""}, {K::kBadParts, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.T_wx);
    std::vector<Wx_binding> got = Wx_bindings(c.T_wx);
    // Must stop the test on a mismatch, since the loop indexes the expected list by the result's
    // size.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].first) << i;
      // An item that is not sent is compared by its full original text instead of an openid.
      EXPECT_EQ(got[i].kind == K::kSend ? got[i].openid : got[i].item, c.want[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace WarningNotice
