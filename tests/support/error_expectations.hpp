#pragma once
// Error tests check the kind and the exact message together.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#define EXPECT_THROW_MSG(statement, error_type, message)               \
  do {                                                                 \
    try {                                                              \
      statement;                                                       \
      ADD_FAILURE() << "expected " #error_type " with: " << (message); \
    } catch (const error_type& e) {                                    \
      EXPECT_EQ(std::string(e.what()), std::string(message));          \
    }                                                                  \
  } while (false)

// The same as a function: `action` must raise `Error` with exactly `message`.
template <typename Error>
void expect_error(const std::function<void()>& action, const std::string& message) {
  EXPECT_THROW_MSG(action(), Error, message);
}
