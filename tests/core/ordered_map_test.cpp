/*
 * Checks that keys keep their insertion order: assigning to a present key changes its value in
 * place, erasing leaves the others in order, and looking up an absent key throws.
 */
#include "core/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"

namespace core {
namespace {

TEST(OrderedMap, ReplacingKeepsThePlaceAndNewKeysGoLast) {
  OrderedMap<std::string, int> m{{"b", 1}, {"a", 2}};
  m.insert_or_assign("b", 3);
  m.insert_or_assign("c", 4);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), 3);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_THROW(m.at("zz"), MissingKeyError);
}

}  // namespace
}  // namespace core
