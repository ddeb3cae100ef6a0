#pragma once

// Amounts of money as whole cents, converted the way a numeric(p,2) column converts them, so
// that arithmetic on them is exact where single precision loses cents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// A plain decimal text ("12", "-0.02", "131072.07", "+5.") as cents, further decimals rounded
// half away from zero; nullopt when malformed or beyond +-9.2e16 cents.
std::optional<int64_t> DecimalCents(std::string_view text);

// The cents a numeric(p,2) column stores for a single-precision amount bound as the double of
// its shortest text (the storage layer's conversion): that text rounded half away from zero,
// so 0.35999998f is 36 and 0.145f (shortest text "0.145") is 15. nullopt when not finite or
// beyond +-9.2e16 cents.
std::optional<int64_t> FloatCents(float v);

// Cents as a plain decimal text with exactly two decimals: 1593 -> "15.93", -2 -> "-0.02".
std::string CentsText(int64_t cents);

}  // namespace platform::text
