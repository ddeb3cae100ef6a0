// Value texts, JSON, UTF-8 limits and ASCII helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/json.h"
#include "platform/text/split.h"
#include "platform/text/utf8.h"
#include "platform/text/value_text.h"

namespace platform::text {
namespace {

// The text is made while a table is being built, so the loops only compare. The record and JSON
// escaping tests use the same pair.
struct FloatCase {
  std::string got;
  const char* want;
};

// Plain notation runs from 0.0001 to below a million; outside that range an exponent of at least
// two digits is used, so 999999.94f stays plain and 1e6f becomes "1e+06". A float must be
// formatted as a float: 0.1f widened to double gives "0.10000000149011612". Negative zero keeps
// its sign.
TEST(ValueText, FloatsUseShortestDigitsAndTheExponentRule) {
  int count = 3;
  const FloatCase cases[] = {
      {Float32Text(0.36f), "0.36"},
      {Float32Text(0.35999998f), "0.35999998"},
      {Float32Text(1.9499999f), "1.9499999"},
      {Float32Text(3.0f), "3"},
      {Float64Text(1e6), "1e+06"},
      {Float32Text(12345678.0f), "1.2345678e+07"},
      {Float64Text(1.5e-05), "1.5e-05"},
      {Float32Text(-0.019999996f), "-0.019999996"},
      {Float32Text(2.9802322e-08f), "2.9802322e-08"},
      {Float32Text(static_cast<float>(count) * 0.1f), "0.3"},
      {Float32Text(0.12f), "0.12"},
      {Float32Text(0.12f + 0.15f), "0.27"},
      {Float32Text(9.929999f), "9.929999"},
      {Float32Text(9.7f), "9.7"},
      {Float32Text(-1234.56f), "-1234.56"},
      {Float32Text(0.5f), "0.5"},
      {Float32Text(1e-4f), "0.0001"},
      {Float32Text(9.9999e-5f), "9.9999e-05"},
      {Float32Text(999999.94f), "999999.94"},
      {Float32Text(1e6f), "1e+06"},
      {Float32Text(100.0f), "100"},
      {Float32Text(-0.0f), "-0"},
      {Float64Text(123456), "123456"},
      {Float64Text(0.0001), "0.0001"},
      {Float64Text(0.1), "0.1"},
      {Float64Text(static_cast<double>(0.1f)), "0.10000000149011612"},
      {Float64Text(1e100), "1e+100"},
      {Float64Text(0), "0"},
      {Float64Text(-2.5), "-2.5"},
      {Float64Text(std::nan("")), "NaN"},
      {Float32Text(-std::numeric_limits<float>::infinity()), "-Inf"},
      {Float64Text(std::numeric_limits<double>::infinity()), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every float text reads back as the value, and the nearest text with one significant digit
// less does not: the digits are the shortest.
TEST(ValueText, Float32TextIsTheShortestThatReadsBack) {
  // Two sources are combined: the hundredths from 0.01 to 1999.99, and a walk through float bit
  // patterns, whose values are rarely short decimals.
  std::vector<float> values;
  for (int i = 1; i < 200000; ++i) values.push_back(static_cast<float>(i) * 0.01f);
  // The bit patterns of positive floats sort like their values, so adding to the bits climbs
  // steadily through the range; the stride takes a sample instead of every float.
  for (std::uint32_t bits = 0x38d1b717u; bits < 0x497423ffu; bits += 9973) {  // 1e-4 .. 1e6
    float f;
    // Copying the bytes reads the bits as a float without breaking the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
    values.push_back(-f);
  }
  for (float v : values) {
    const std::string text = Float32Text(v);
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    // Without an exponent, e is npos and substr takes the whole text.
    const size_t e = text.find('e');
    const std::string mantissa = text.substr(0, e);
    // Sign, leading zeros and the point don't count as significant digits, so in "-0.02" the first
    // one is the 2.
    const size_t first = mantissa.find_first_not_of("-0.");
    // Trailing zeros are left out in the same way: "100" counts as one digit. Zeros between other
    // digits stay in the count.
    const size_t last = mantissa.find_last_not_of("0.");
    const int digits = static_cast<int>(std::count_if(
        mantissa.begin() + first, mantissa.begin() + last + 1, [](char c) { return c != '.'; }));
    // A single digit can't be shortened, and the precision computed below would be negative, which
    // printf treats as if none were given.
    if (digits < 2) continue;
    char shorter[64];
    // This format prints one digit before the point, so a precision of digits - 2 gives one
    // significant digit less than the text has. For 0.36 that is 2 - 2 = 0, and the result is
    // "4e-01".
    std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, static_cast<double>(v));
    ASSERT_NE(std::strtof(shorter, nullptr), v) << text << " vs " << shorter;
  }
}

// The first argument is copied as it is, percent signs included, and the remaining values follow
// in brackets, which are there even when empty. Maps print in key order, so b before a in the
// source still gives a:1 first. An Error without a message and a null pointer both print as <nil>.
TEST(ValueText, RecordTextOfEveryKind) {
  std::map<std::string, std::string> row{{"b", "2"}, {"a", "1"}};
  std::vector<std::map<std::string, int>> rows{{{"x", 1}}, {}};
  const FloatCase cases[] = {
      {RecordText("tag"), "tag []"},
      {RecordText("nats OK！"), "nats OK！ []"},
      {RecordText("tag", 3, "text", 0.36f), "tag [3 text 0.36]"},
      {RecordText("%s\n", -7, int64_t{-9000000000}, uint64_t{18446744073709551615u}),
       "%s\n [-7 -9000000000 18446744073709551615]"},
      {RecordText("e:", Error("boom"), Error(), nullptr), "e: [boom <nil> <nil>]"},
      {RecordText("b", Bytes{std::string("\x01\x02\xff", 3)}), "b [[1 2 255]]"},
      {RecordText("b", Bytes{}), "b [[]]"},
      {RecordText("v", std::vector<int>{1, 2, 3}, std::vector<std::string>{}), "v [[1 2 3] []]"},
      {RecordText("m", row, std::map<int, bool>{{2, true}, {1, false}}),
       "m [map[a:1 b:2] map[1:false 2:true]]"},
      {RecordText("n", rows), "n [[map[x:1] map[]]]"},
      {RecordText("s", std::string("x y"), std::string_view("z")), "s [x y z]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each length from 0 to 70 is passed as a std::string and as a C string, and both must give the
// same text. The letter changes with the length, so bytes left from the round before would be
// noticed.
TEST(ValueText, RecordTextCopiesTextsOfEveryLengthAndNumbersAroundTheShortForm) {
  for (size_t n = 0; n <= 70; ++n) {
    const std::string t(n, static_cast<char>('a' + n % 26));
    std::string want = "t [" + t + " " + t + "]";
    EXPECT_EQ(RecordText("t", t, t.c_str()), want);
    EXPECT_EQ(RecordText(t), t + " []");
  }
  // The 8-bit integers must come out as numbers, not as characters. The values lie on both sides
  // of the steps from one to two and from two to three digits.
  EXPECT_EQ(RecordText("n", 0, 9, 10, 99, 100, -1, -99, uint8_t{255}, int8_t{-128}, 99u, 100ul),
            "n [0 9 10 99 100 -1 -99 255 -128 99 100]");
}

TEST(Json, StringEscaping) {
  const FloatCase cases[] = {
      {JsonString(""), R"("")"},
      {JsonString("a\"b\\c"), R"("a\"b\\c")"},
      {JsonString("\n\r\t"), R"("\n\r\t")"},
      {JsonString(std::string("\x00\x01\x0c\x1f", 4)), R"("\u0000\u0001\u000c\u001f")"},
      {JsonString("<a>&b"), R"("\u003ca\u003e\u0026b")"},
      {JsonString("x\xe2\x80\xa8y\xe2\x80\xa9z"), R"("x\u2028y\u2029z")"},
      {JsonString("\xe2\x80\xaa"), "\"\xe2\x80\xaa\""},
      {JsonString("冷链系统 é 😀"), "\"冷链系统 é 😀\""},
      {JsonString("a\xffz"), R"("a\ufffdz")"},
      // A cut-off sequence: each of its bytes stands alone.
      {JsonString("\xe4\xb8"), R"("\ufffd\ufffd")"},
      {JsonString("\xc0\xaf"), R"("\ufffd\ufffd")"},            // overlong
      {JsonString("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {JsonString("\x7f/'"), "\"\x7f/'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// JSON has its own exponent rule: plain digits from 0.000001 to below 1e21, and no padding in the
// exponent. So 1e-7f is "1e-7" here but would be "1e-07" as a value text.
TEST(Json, Float32Numbers) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {12.5f, "12.5"},
      {100.0f, "100"},
      {0.12f, "0.12"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.5e-9f, "1.5e-9"},
      {1e-10f, "1e-10"},
      {-2.9802322e-08f, "-2.9802322e-8"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {12345678.0f, "12345678"},
      {0.0f, "0"},
      {-0.019999996f, "-0.019999996"},
  };
  for (const auto& c : cases) {
    // Starting with "x" shows that the function appends and doesn't replace what is there.
    std::string out = "x";
    EXPECT_TRUE(AppendJsonFloat32(out, c.v));
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  // JSON has no form for NaN or infinity. The call reports failure and must leave the output
  // untouched.
  std::string out;
  EXPECT_FALSE(AppendJsonFloat32(out, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(AppendJsonFloat32(out, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(out, "");
}

TEST(Json, Float64NumbersAndContainers) {
  std::string out;
  ASSERT_TRUE(AppendJsonFloat64(out, 1.5e21));
  EXPECT_EQ(out, "1.5e+21");
  out.clear();
  ASSERT_TRUE(AppendJsonFloat64(out, 0.1));
  EXPECT_EQ(out, "0.1");

  out.clear();
  // Integer keys are written as strings and sorted as text, so "10" comes before "2" although the
  // map itself yields 2 first.
  std::map<int, std::vector<std::string>> m{{10, {"<"}}, {2, {}}};
  ASSERT_TRUE(AppendJson(out, m));
  EXPECT_EQ(out, R"({"10":["\u003c"],"2":[]})");
  out.clear();
  ASSERT_TRUE(AppendJson(out, std::vector<std::optional<bool>>{true, std::nullopt}));
  EXPECT_EQ(out, "[true,null]");
  out.clear();
  // One value that can't be written makes the call for the whole container fail.
  EXPECT_FALSE(AppendJson(out, std::vector<double>{1, std::nan("")}));
}

// The limit counts characters, not bytes, and the three dots are part of it: 12 characters at a
// limit of 10 keep 7 and add the dots. A text of exactly the limit stays whole.
TEST(Utf8, CountsAndLimits) {
  struct Case {
    std::string in;
    std::size_t chars;
    std::size_t limit;
    std::string limited;
  } cases[] = {
      {"", 0, 10, ""},
      {"abcdefghijkl", 12, 10, "abcdefg..."},
      {"abcdefghij", 10, 10, "abcdefghij"},
      {"abcdefghijk", 11, 10, "abcdefg..."},
      {"一二三四五六七八九十甲乙", 12, 10, "一二三四五六七..."},
      {"一二三四五六七八九十", 10, 10, "一二三四五六七八九十"},
      {"中", 1, 4, "中"},
      // Invalid bytes count one each and stay as they are.
      {"\xff\xfe"
       "abcde",
       7, 5,
       "\xff\xfe"
       "..."},
      {"ab\xe4\xb8"
       "cd",
       6, 5, "ab..."},
      {"ab\xe4\xb8"
       "cd",
       6, 6,
       "ab\xe4\xb8"
       "cd"},
      {"😀😀😀😀😀", 5, 4, "😀..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8CharCount(c.in), c.chars) << c.in;
    EXPECT_EQ(LimitChars(c.in, c.limit), c.limited) << c.in;
  }
}

// The replacement is made per byte, so a surrogate of three bytes gives three marks. A zero byte
// inside the text is valid and must not end it.
TEST(Utf8, ValidTextReplacesEachStrayByte) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"发送成功 ok", "发送成功 ok"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff\xfe成功", r + r + "成功"},
      {"ab\xe4\xb8", "ab" + r + r},         // a sequence cut short
      {"\xc0\xaf", r + r},                  // overlong
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"😀\x80😀", "😀" + r + "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::ValidUtf8(c.in), c.out) << c.in;
}

// Commas split the text, spaces and tabs come off each piece, and pieces left empty are dropped. A
// blank inside a piece stays, as in "a b".
TEST(SplitList, TrimmedNonEmptyPiecesInOrder) {
  using V = std::vector<std::string_view>;
  const struct {
    const char* in;
    V out;
  } cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"h1:26379", {"h1:26379"}},
      {"h1:3307,h2:3308, h3 ,", {"h1:3307", "h2:3308", "h3"}},
      {"\ta b\t,,c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::SplitList(c.in), c.out) << c.in;
}

// The caller's set of blanks decides alone: with only space and tab given, "\r a \r" stays whole
// because its outer characters are not in the set.
TEST(Ascii, TrimTakesTheGivenBlanksOffBothEnds) {
  const struct {
    std::string_view in, blanks, want;
  } cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", kSpaces, "a b"},
      {"", kSpaces, ""},
      {" \t ", kSpaces, ""},
      {"\r a \r", " \t", "\r a \r"},
      {" \ta\t ", " \t", "a"},
      {"\xc2\xa0x\xc2\xa0", kSpaces, "\xc2\xa0x\xc2\xa0"},  // no-break space is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.blanks), c.want) << "[" << c.in << "]";
}

// The characters @ and [ stand right before A and right after Z, so they catch a range check that
// is off by one. Letters outside ASCII keep their bytes.
TEST(Ascii, LowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(Lower("MiXeD-09_Z@["), "mixed-09_z@[");
  EXPECT_EQ(Lower("ÄÖ É"), "ÄÖ É");
  EXPECT_EQ(Lower(""), "");
}

TEST(Ascii, EqualFoldIgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Expect", "Expec"));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
  EXPECT_FALSE(EqualFold("É", "é"));
}

}  // namespace
}  // namespace platform::text
