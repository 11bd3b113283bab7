/*
 * Checks how names and values are shown inside messages: in single quotes or bare, on one line,
 * and cut when long. quoted_list puts its names through the same cutting as quoted_value, so one
 * long name cannot flood a list.
 */
#include "core/quoted_list.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(QuotedList, WritesNamesAsAListOfTexts) {
  struct Case {
    std::vector<std::string> names;
    std::string text;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"smc"}, "['smc']"},
      {{"smc", "top fraction", ""}, "['smc', 'top fraction', '']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoted_list(c.names), c.text);
  }
}

TEST(QuotedValue, ShowsAValueOnOneLineAndCutsALongOne) {
  // Sixty characters is the longest value shown whole; one more brings the cut and the full length
  // in brackets.
  const std::string sixty(60, 'a');
  struct Case {
    std::string value;
    std::string quoted;
    std::string bare;
  };
  // In the case with two accented letters at the end, 59 + 2 = 61 characters take 63 bytes, and
  // the cut keeps the first accented letter whole.
  const Case cases[] = {
      {"", "''", ""},
      {"smc", "'smc'", "smc"},
      {sixty, "'" + sixty + "'", sixty},
      {sixty + "b", "'" + sixty + "...' (61 characters)", sixty + "... (61 characters)"},
      // characters, not bytes: a UTF-8 character is counted once and never split
      {std::string(59, 'a') + "\u00e9\u00e9", "'" + std::string(59, 'a') + "\u00e9...' (61 characters)",
       std::string(59, 'a') + "\u00e9... (61 characters)"},
      {"\u00e9t\u00e9", "'\u00e9t\u00e9'", "\u00e9t\u00e9"},
      {"a\nb\r\tc\x7f", "'a\\nb\\r\\tc\\x7f'", "a\\nb\\r\\tc\\x7f"},
      {std::string(10 << 20, 'x'), "'" + std::string(60, 'x') + "...' (10485760 characters)",
       std::string(60, 'x') + "... (10485760 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted_value(c.value), c.quoted);
    EXPECT_EQ(clipped_value(c.value), c.bare);
  }
  EXPECT_EQ(quoted_list({"a", sixty + "b"}), "['a', '" + sixty + "...' (61 characters)]");
}

}  // namespace
}  // namespace core
