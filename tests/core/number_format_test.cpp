/*
 * Checks that a double is written with the fewest digits that read back as the same value, keeping
 * .0 on whole numbers and the sign of minus zero.
 */
#include "core/number_format.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(FormatNumber, ShortestRoundTripWithPointZero) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{12.0, "12.0"},
               {0.1, "0.1"},
               {3.475, "3.475"},
               {-0.0, "-0.0"},
               {1e16, "1e+16"},
               {1e-05, "1e-05"},
               {0.025, "0.025"},
               {123456.75, "123456.75"},
               {1.0 / 3.0, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text);
}

}  // namespace
}  // namespace core
