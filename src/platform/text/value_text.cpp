#include "platform/text/value_text.h"

#include <cmath>

#include "platform/text/float_digits.h"

namespace platform::text {
namespace {

template <class F>
void AppendShortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  ShortestDigits d = Shortest(v);
  if (d.exponent < -4 || d.exponent > 5) {
    AppendExponentForm(out, d, 2);
  } else {
    AppendPlainForm(out, d);
  }
}

}  // namespace

void AppendFloat32(std::string& out, float v) { AppendShortest(out, v); }
void AppendFloat64(std::string& out, double v) { AppendShortest(out, v); }

std::string Float32Text(float v) {
  std::string out;
  AppendFloat32(out, v);
  return out;
}

std::string Float64Text(double v) {
  std::string out;
  AppendFloat64(out, v);
  return out;
}

void AppendValue(std::string& out, const Bytes& b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(static_cast<unsigned char>(b.data[i])));
  }
  out.push_back(']');
}

}  // namespace platform::text
