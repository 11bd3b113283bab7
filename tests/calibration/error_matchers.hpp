#pragma once
// Checks that a statement raises the given error kind with exactly the given message.
#include <gtest/gtest.h>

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
