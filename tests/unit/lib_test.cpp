// The small helpers of lib: value texts, cutting at whole characters, function names.

#include "lib/lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Tables pair calls to the value formatter, the character-limited cutter and the function-name
// builder with the texts they must give. Each call runs while its table is being built, so a row
// already holds the finished text when the loop after the table compares it. The last test has no
// table, because the name it checks depends on where the call itself stands.
struct Case {
  std::string got;
  // Compared with a std::string, so EXPECT_EQ looks at the characters and not at the pointer; the
  // expected text ends at its first zero byte.
  const char* want;
};

// A double on its own is written in full digits, while numbers inside a container follow JSON:
// 1e21 alone gives 1 and 21 zeros, but as a map value it gives 1e+21. A float is widened to double
// first, which is why 0.1f shows the digits 0.10000000149011612 and 0.5f, exact in both types,
// stays 0.5.
TEST(ToString, EveryKind) {
  // NaN has a text of its own but no JSON form, so a list that holds one gives an empty text as a
  // whole.
  const Case cases[] = {
      {lib::To_string(), ""},
      {lib::To_string("42"), "42"},
      {lib::To_string(std::string("a<b")), "a<b"},
      {lib::To_string(platform::text::Bytes{"\x01xy"}), "\x01xy"},
      {lib::To_string(int64_t{-7}), "-7"},
      {lib::To_string(int8_t{-128}), "-128"},
      {lib::To_string(uint16_t{65535}), "65535"},
      {lib::To_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {lib::To_string(std::numeric_limits<unsigned long>::max()), "18446744073709551615"},
      {lib::To_string(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {lib::To_string(2.5), "2.5"},
      {lib::To_string(1e6), "1000000"},
      {lib::To_string(1e21), "1000000000000000000000"},
      {lib::To_string(1e-6), "0.000001"},
      {lib::To_string(-1.25e-7), "-0.000000125"},
      {lib::To_string(123456789.125), "123456789.125"},
      {lib::To_string(0.0), "0"},
      {lib::To_string(std::nan("")), "NaN"},
      {lib::To_string(std::numeric_limits<double>::infinity()), "+Inf"},
      {lib::To_string(-std::numeric_limits<double>::infinity()), "-Inf"},
      {lib::To_string(0.1f), "0.10000000149011612"},
      {lib::To_string(0.5f), "0.5"},
      {lib::To_string(true), "true"},
      {lib::To_string(false), "false"},
      {lib::To_string(nullptr), "null"},
      {lib::To_string(std::vector<int>{1, 2}), "[1,2]"},
      {lib::To_string(std::vector<std::string>{"<a>", "&"}), R"(["\u003ca\u003e","\u0026"])"},
      {lib::To_string(std::map<std::string, double>{{"b", 0.5}, {"a", 1e21}}),
       R"({"a":1e+21,"b":0.5})"},
      {lib::To_string(std::optional<int>()), "null"},
      {lib::To_string(std::vector<double>{1, std::nan("")}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The limit counts characters, not bytes, and the three dots are part of it: 12 letters with limit
// 10 keep 7 letters plus the dots. A text of exactly the limit stays whole, as with four Chinese
// characters at limit 4, although they take 12 bytes in UTF-8.
TEST(LimitLen, CutsWholeCharacters) {
  // Bytes that are not valid UTF-8 count as one character each: the letter and four such bytes
  // make 5, over the limit of 4, so 1 character and the dots remain; with three such bytes the
  // text fits unchanged.
  const Case cases[] = {
      {lib::Limit_len("", 10), ""},
      {lib::Limit_len("abcdefghijkl", 10), "abcdefg..."},
      {lib::Limit_len("abcdefghij", 10), "abcdefghij"},
      {lib::Limit_len("冷链系统有限公司温度监测平台", 10), "冷链系统有限公..."},
      {lib::Limit_len("冷链系统", 4), "冷链系统"},
      {lib::Limit_len("冷链系统a", 4), "冷..."},
      {lib::Limit_len("备注：设备离线超过二十四小时请尽快检查供电与网络连接", 20),
       "备注：设备离线超过二十四小时请尽快..."},
      {lib::Limit_len("a\xff\xfe\xfd\xfc", 4), "a..."},
      {lib::Limit_len("a\xff\xfe\xfd", 4), "a\xff\xfe\xfd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FuncName, PackagePathAndBareName) {
  // The package is the file's directory below src, and the function is the last name of the
  // signature without return type, class, arguments or template parts. A lambda's full signature
  // yields the method around it, a file directly in src yields no package folder, and an empty
  // path or signature yields an empty name.
  const Case cases[] = {
      {lib::FuncNameOf("/work/main/src/Nats/NatsServer/NatsWx.cpp",
                       "platform::Error NatsServer::Wx_MessageTemplate(models::Warning&, "
                       "std::string, std::string, std::string)",
                       "/work/main"),
       "fee-alert/Nats/NatsServer.Wx_MessageTemplate"},
      {lib::FuncNameOf("src/TimeMonitor/FeeAlert.cpp", "void TimeMonitor::FeeAlertStatus()", "/x"),
       "fee-alert/TimeMonitor.FeeAlertStatus"},
      {lib::FuncNameOf("/x/src/Nats/NatsServer/NatsWx.cpp",
                       "NatsServer::Wx_MessageTemplate(W&, std::string)::<lambda()>", "/x/"),
       "fee-alert/Nats/NatsServer.Wx_MessageTemplate"},
      {lib::FuncNameOf("/x/src/models/Account/Company.cpp",
                       "std::vector<std::pair<int, int> > models::Account::Read_Company_List()",
                       "/x"),
       "fee-alert/models/Account.Read_Company_List"},
      {lib::FuncNameOf("/x/src/lib/a.cpp", "void lib::tt(T) [with T = int]", "/x"),
       "fee-alert/lib.tt"},
      {lib::FuncNameOf("/x/src/lib/a.cpp", "void lib::tt<std::map<int, int> >(int)", "/x"),
       "fee-alert/lib.tt"},
      {lib::FuncNameOf("/x/src/lib/a.cpp", "static int* lib::C::s()", "/x"), "fee-alert/lib.s"},
      {lib::FuncNameOf("/x/src/lib/a.cpp", "void lib::C::operator()()", "/x"),
       "fee-alert/lib.operator()"},
      {lib::FuncNameOf("/x/src/lib/a.cpp", "bool lib::C::operator<(const lib::C&) const", "/x"),
       "fee-alert/lib.operator<"},
      {lib::FuncNameOf("/x/src/main.cpp", "int main()", "/x"), "fee-alert.main"},
      {lib::FuncNameOf("/x/src/Nats/NatsServer/NatsWx.cpp", "Wx_MessageTemplate", "/x"),
       "fee-alert/Nats/NatsServer.Wx_MessageTemplate"},  // a bare name, as __builtin_FUNCTION
      // A checkout that itself lies under a folder named src: the project's place counts.
      {lib::FuncNameOf("/home/src/fee-alert/tests/unit/lib_test.cpp", "TestBody",
                       "/home/src/fee-alert"),
       "fee-alert/unit.TestBody"},
      {lib::FuncNameOf("/home/src/fee-alert/src/TimeMonitor/FeeAlert.cpp", "FeeAlertStatus",
                       "/home/src/fee-alert"),
       "fee-alert/TimeMonitor.FeeAlertStatus"},
      {lib::FuncNameOf("/src/src/lib/lib.cpp", "f", "/src"), "fee-alert/lib.f"},
      {lib::FuncNameOf("/srcx/src/lib/lib.cpp", "f", "/src"), "fee-alert/lib.f"},  // not below
      {lib::FuncNameOf("/x/src/Nats/a.cpp", "", "/x"), ""},
      {lib::FuncNameOf("", "int main()", "/x"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// GoogleTest turns the body of a TEST into a method called TestBody, hence the expected name. The
// package part depends on this file's own directory, so moving the file changes both expected
// texts.
TEST(FuncName, NamesTheCaller) {
  // This file lies in tests/unit/, outside src/: its package is the directory's own name.
  EXPECT_EQ(lib::FuncName(), "fee-alert/unit.TestBody");
  // A lambda is named as the compilers name it.
  auto lambda = [] { return lib::FuncName(); };
  // The call now stands in the lambda's own call operator, so that is the caller, not TestBody.
  EXPECT_EQ(lambda(), "fee-alert/unit.operator()");
}

}  // namespace
