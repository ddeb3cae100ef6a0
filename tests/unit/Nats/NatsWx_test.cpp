// The bytes of a WeChat request as the gateway reads them.

#include "Nats/NatsServer/NatsWx.h"

#include <gtest/gtest.h>

#include <string>

#include "support/expect_ok.h"

namespace NatsServer {
namespace {

// Builds from a range rather than a C string, so zero bytes, as in the header for 256, are kept.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

std::string MustMarshal(const struct Wx_MessageTemplate& m) {
  auto [out, err] = Marshal(m);
  EXPECT_OK(err);
  return out;
}

TEST(WxMarshal, TypicalRequestWholeBytes) {
  struct Wx_MessageTemplate m;
  m.Openid = std::string(28, 'o');
  m.Templateid = std::string(43, 't');
  m.Parameter = "index?wid=5";
  m.Reqdata = std::string(300, 'r');
  // 0x84 opens a map of four pairs. A short string's header is 0xa0 plus its length, so the
  // 28-byte Openid gets 0xbc; 43 needs 0xd9 with one length byte, and 300 needs 0xda with two,
  // 0x01 0x2c (256 + 44).
  const std::string want = Bytes({0x84, 0xa6}) + "Openid" + Bytes({0xbc}) + m.Openid +
                           Bytes({0xaa}) + "Templateid" + Bytes({0xd9, 0x2b}) + m.Templateid +
                           Bytes({0xa9}) + "Parameter" + Bytes({0xab}) + "index?wid=5" +
                           Bytes({0xa7}) + "Reqdata" + Bytes({0xda, 0x01, 0x2c}) + m.Reqdata;
  EXPECT_EQ(MustMarshal(m), want);
}

// An empty value is the single byte 0xa0 and its key stays, so the map still counts four pairs.
TEST(WxMarshal, EmptyFieldsAreStillWritten) {
  const std::string want = Bytes({0x84, 0xa6}) + "Openid" + Bytes({0xa0, 0xaa}) + "Templateid" +
                           Bytes({0xa0, 0xa9}) + "Parameter" + Bytes({0xa0, 0xa7}) + "Reqdata" +
                           Bytes({0xa0});
  EXPECT_EQ(MustMarshal({}), want);
}

struct HeaderCase {
  size_t length;
  std::string header;
};

TEST(WxMarshal, ShortestStringHeaderAtEachBoundary) {
  // Lengths on both sides of each switch: 31 is the last to fit in the header byte (0xa0 + 31 =
  // 0xbf), 255 the last with one length byte, 65535 the last with two. Longer lengths are written
  // high byte first.
  const HeaderCase cases[] = {
      {1, Bytes({0xa1})},
      {31, Bytes({0xbf})},
      {32, Bytes({0xd9, 0x20})},
      {255, Bytes({0xd9, 0xff})},
      {256, Bytes({0xda, 0x01, 0x00})},
      {65535, Bytes({0xda, 0xff, 0xff})},
      {65536, Bytes({0xdb, 0x00, 0x01, 0x00, 0x00})},
  };
  // Reqdata is written last, so with the other fields empty everything before its header stays
  // constant.
  const std::string prefix = Bytes({0x84, 0xa6}) + "Openid" + Bytes({0xa0, 0xaa}) + "Templateid" +
                             Bytes({0xa0, 0xa9}) + "Parameter" + Bytes({0xa0, 0xa7}) + "Reqdata";
  for (const auto& c : cases) {
    struct Wx_MessageTemplate m;
    m.Reqdata = std::string(c.length, 'x');
    EXPECT_EQ(MustMarshal(m), prefix + c.header + m.Reqdata) << c.length;
  }
}

TEST(WxMarshal, Utf8TextLengthCountsBytes) {
  struct Wx_MessageTemplate m;
  m.Openid = "微信";  // 6 bytes
  const std::string got = MustMarshal(m);
  // Counting characters would give 0xa2 here instead of 0xa6.
  const std::string want_start = Bytes({0x84, 0xa6}) + "Openid" + Bytes({0xa6}) + "微信";
  EXPECT_EQ(got.substr(0, want_start.size()), want_start);
}

}  // namespace
}  // namespace NatsServer
