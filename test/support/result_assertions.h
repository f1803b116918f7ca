// Assertions on a value that may hold an error (base::Result, std::optional): on failure they
// say what the error was, and they read the expression once.
//   ASSERT_OK(store.Init());
//   EXPECT_OK(parsed) << "while reading " << name;
#pragma once

#include <gtest/gtest.h>

namespace z7::testing {

template <typename T>
requires requires(const T& value) { value.has_value(); }
::testing::AssertionResult HoldsValue(const char* expression, const T& value) {
  if (value.has_value()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << expression << " holds no value";
  if constexpr (requires { value.error().message(); }) failure << ": " << value.error().message();
  return failure;
}

}  // namespace z7::testing

#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::z7::testing::HoldsValue, expression)
#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::z7::testing::HoldsValue, expression)
