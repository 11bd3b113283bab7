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

}  // namespace
}  // namespace core
