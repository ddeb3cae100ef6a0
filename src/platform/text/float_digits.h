#pragma once

#include <string>

namespace platform::text {

// The shortest decimal digits that read back as v at its own width, without sign or point,
// and the decimal exponent of the first digit: 0.36f gives {"36", -1}, 1e6 gives {"1", 6}.
// Only for finite values; zero gives {"0", 0}.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};
ShortestDigits Shortest(float v);
ShortestDigits Shortest(double v);

// d.ddd followed by "e", the exponent sign and at least min_exp_digits exponent digits.
void AppendExponentForm(std::string& out, const ShortestDigits& d, int min_exp_digits);
// Plain decimal notation, never an exponent.
void AppendPlainForm(std::string& out, const ShortestDigits& d);

}  // namespace platform::text
