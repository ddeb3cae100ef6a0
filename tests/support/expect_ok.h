#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>

#include "platform/base/error.h"

namespace platform {

// gtest shows an Error (and SqlError, ...) by its message instead of its bytes. A template, so
// that it wins over gtest's own catch-all for the derived types too.
template <std::derived_from<Error> E>
void PrintTo(const E& e, std::ostream* os) {
  if (e) {
    *os << "Error(\"" << e.message() << "\")";
  } else {
    *os << "no error";
  }
}

}  // namespace platform

namespace testsupport {

inline testing::AssertionResult IsOk(const char* expression, const platform::Error& e) {
  if (!e) return testing::AssertionSuccess();
  return testing::AssertionFailure() << expression << " failed: " << e.message();
}

}  // namespace testsupport

// The call's error is empty; when it is not, the failure says why.
#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::testsupport::IsOk, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::testsupport::IsOk, expression)
