// The metrics text format: values, families and samples.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/metrics/text_format.h"

namespace platform::metrics {
namespace {

// Integral doubles lose their fraction, so 1 gives "1", and a small exponent is not padded: 1e-7
// stays "1e-7". NaN carries no sign, while both infinities do.
TEST(MetricsText, Values) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.1, "0.1"},
      {15.93, "15.93"},
      {1798707626.859, "1798707626.859"},
      {1e-7, "1e-7"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.want) << c.want;
}

// HELP text escapes the backslash and the line break but leaves quotes alone; label values escape
// all three. Labels keep the order given, and a sample without labels has no braces.
TEST(MetricsText, FamiliesAndSamples) {
  TextWriter w;
  w.Family("x_total", "counter", "Things\\counted\nover \"lines\".");
  w.Sample("x_total", {{"outcome", "a\"b\\c\nd"}, {"k", "v"}}, int64_t{3});
  w.Sample("x_total", 0.5);
  EXPECT_EQ(w.text(),
            "# HELP x_total Things\\\\counted\\nover \"lines\".\n"
            "# TYPE x_total counter\n"
            "x_total{outcome=\"a\\\"b\\\\c\\nd\",k=\"v\"} 3\n"
            "x_total 0.5\n");
}

}  // namespace
}  // namespace platform::metrics
