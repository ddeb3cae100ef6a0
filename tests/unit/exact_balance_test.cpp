// The stored balance is the exact decimal balance minus the charge in cents. Where single
// precision still holds cents it must be the value the single-precision run stored: proved here
// over every balance in cents below 65,536 yuan in magnitude.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "platform/text/decimal.h"

namespace {

using platform::text::CentsText;
using platform::text::DecimalCents;
using platform::text::FloatCents;

// What the single-precision run stores: the row's text read as a float, minus the charge in
// single precision, bound as the double of its shortest text and rounded by the numeric(12,2)
// column (FloatCents).
int64_t StoredToday(float balance, float charge) {
  return *FloatCents(TimeMonitor::New_Balance(balance, charge));
}

// "-1234.56" for -123456.
std::string BalanceText(int64_t b) {
  const int64_t a = b < 0 ? -b : b;
  std::string frac = std::to_string(a % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (b < 0 ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

// True when the column stores `exact` cents for the float r. r * 100 is exact in double (24 + 7
// bits); when it lies within 0.4 cents of exact, the shortest text of r (within half a float
// spacing, at most 0.2 cents below 65,536) rounds to exact, so the text is only made near a
// half-cent boundary.
bool StoresCents(float r, int64_t exact) {
  const double off = static_cast<double>(r) * 100.0 - static_cast<double>(exact);
  if (off < 0.4 && off > -0.4) return true;
  return *FloatCents(r) == exact;
}

// Every balance in cents with |balance| and |balance - charge| below 65,536 yuan. Below 2^16
// a float is within 2^-9 of the two-decimal value it was read from and the subtraction adds at
// most another 2^-9, so the sum stays under half a cent: the rounding recovers the exact cents.
TEST(ExactBalance, EqualsTheSinglePrecisionValueBelow65536ForEveryBalance) {
  const struct {
    int64_t sms, phone;
  } counts[] = {{1, 0}, {0, 1},    {1, 1},      {3, 0},          {10, 5},
                {7, 3}, {123, 45}, {4567, 891}, {100000, 50000}, {300000, 100000}};
  std::vector<float> charges;
  std::vector<int64_t> charge_cents;
  for (const auto& c : counts) {
    charges.push_back(TimeMonitor::Charge_Amount(c.sms, c.phone));
    charge_cents.push_back(*FloatCents(charges.back()));
  }
  constexpr int64_t kLimit = 6'553'600;  // 65,536.00 yuan in cents
  int64_t checked = 0;
  std::vector<int64_t> mismatches(charges.size());
  for (int64_t b = -kLimit + 1; b < kLimit; ++b) {
    const std::string text = BalanceText(b);
    // The storage layer reads the row's text with strtof.
    const float balance = std::strtof(text.c_str(), nullptr);
    for (size_t i = 0; i < charges.size(); ++i) {
      const int64_t exact = b - charge_cents[i];
      if (exact <= -kLimit || exact >= kLimit) continue;
      if (!StoresCents(TimeMonitor::New_Balance(balance, charges[i]), exact)) ++mismatches[i];
      ++checked;
    }
  }
  for (size_t i = 0; i < charges.size(); ++i) {
    EXPECT_EQ(mismatches[i], 0) << "charge " << charges[i];
  }
  EXPECT_GT(checked, 100'000'000);
  // The balance texts are read back exactly by the run's own parser.
  for (int64_t b : {-kLimit + 1, int64_t{-1}, int64_t{0}, int64_t{7}, kLimit - 1}) {
    EXPECT_EQ(DecimalCents(BalanceText(b)), b);
  }
}

// Every charge of up to 400 SMS and 400 calls against balances across the range.
TEST(ExactBalance, EqualsTheSinglePrecisionValueBelow65536ForEveryCharge) {
  const char* balances[] = {"0.00",     "0.01",      "0.36",     "9.99",     "10.20",
                            "12.00",    "-3.47",     "1234.56",  "32767.99", "32768.01",
                            "65535.99", "-65535.99", "50000.05", "20000.13", "-0.01"};
  for (const char* text : balances) {
    const int64_t b = *DecimalCents(text);
    for (int64_t sms = 0; sms <= 400; ++sms) {
      for (int64_t phone = 0; phone <= 400; ++phone) {
        const float charge = TimeMonitor::Charge_Amount(sms, phone);
        const int64_t exact = b - *FloatCents(charge);
        if (exact <= -6'553'600 || exact >= 6'553'600) continue;
        ASSERT_TRUE(
            StoresCents(TimeMonitor::New_Balance(std::strtof(text, nullptr), charge), exact))
            << text << " - " << charge << " (" << sms << " SMS, " << phone << " calls)";
      }
    }
  }
}

// From 65,536 yuan on, single precision has a spacing of 2^-7 or more and loses cents; the
// exact result is what the column can hold.
TEST(ExactBalance, SinglePrecisionLosesCentsAbove65536) {
  const struct {
    const char* balance;
    int64_t sms, phone;
    const char* today;
    const char* exact;
  } cases[] = {
      {"100000.01", 1, 1, "99999.73", "99999.74"},
      {"131072.07", 1, 1, "131071.79", "131071.80"},
      {"123456789.12", 4, 1, "123456792.00", "123456788.49"},
  };
  for (const auto& c : cases) {
    const float charge = TimeMonitor::Charge_Amount(c.sms, c.phone);
    EXPECT_EQ(CentsText(StoredToday(std::strtof(c.balance, nullptr), charge)), c.today);
    EXPECT_EQ(CentsText(*DecimalCents(c.balance) - *FloatCents(charge)), c.exact);
  }
}

}  // namespace
