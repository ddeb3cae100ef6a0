// Amounts in cents: reading decimals, rounding floats as the column does, the text.

#include "platform/text/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using platform::text::CentsText;
using platform::text::DecimalCents;
using platform::text::FloatCents;

TEST(DecimalCents, ReadsPlainDecimalsAndRoundsHalfAwayFromZero) {
  const struct {
    const char* text;
    std::optional<int64_t> cents;
  } cases[] = {
      {"12", 1200},
      {"12.5", 1250},
      {"-0.02", -2},
      {"131072.07", 13107207},
      {"0.005", 1},
      {"-0.005", -1},
      {"0.0049", 0},
      {"+5.", 500},
      {".5", 50},
      {"9999999999.99", 999999999999},
      {"0", 0},
      {"-0.00", 0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalCents(c.text), c.cents) << c.text;
}

// The float nearest to 0.145 lies slightly below it, so rounding the binary value would give 14
// cents; rounding its shortest text "0.145" gives 15. The row for 0.005f works the same way.
// Infinity, NaN and 1e20f have no value in cents.
TEST(FloatCents, RoundsTheShortestTextAsTheNumericColumnDoes) {
  const struct {
    float v;
    std::optional<int64_t> cents;
  } cases[] = {
      {0.35999998f, 36},
      {0.27f, 27},
      {1.9499999f, 195},
      {0.0f, 0},
      {-0.0f, 0},
      {-0.019999996f, -2},
      {2.9802322e-08f, 0},
      {0.145f, 15},
      {0.125f, 13},
      {-0.125f, -13},
      {0.005f, 1},
      {131071.79f, 13107179},
      {123456792.0f, 12345679200},
      {1e-7f, 0},
      {1e20f, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatCents(c.v), c.cents) << c.v;
}

TEST(CentsText, TwoDecimalsAndTheSign) {
  EXPECT_EQ(CentsText(1593), "15.93");
  // The whole part is 0 and cannot carry the sign, so the minus has to be written separately.
  EXPECT_EQ(CentsText(-2), "-0.02");
  EXPECT_EQ(CentsText(0), "0.00");
  EXPECT_EQ(CentsText(999999999999), "9999999999.99");
  // The smallest int64_t has no positive counterpart, so its digits cannot be had by simply
  // negating the value.
  EXPECT_EQ(CentsText(std::numeric_limits<int64_t>::min()), "-92233720368547758.08");
}

}  // namespace
