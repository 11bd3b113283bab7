/*
 * Checks that CSV text splits into records and that a field is quoted when it holds a comma.
 */
#include "core/csv.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace core {
namespace {

TEST(Csv, SplitsQuotedFieldsAndLineEndings) {
  // The empty line gives no record, while the comma that ends the last line adds an empty field.
  auto records = parse_csv("a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\n\n1,\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], (CsvRecord{"x, y", "say \"hi\""}));
  EXPECT_EQ(records[2], (CsvRecord{"1", ""}));
  EXPECT_THROW(parse_csv("a\n\"open"), InvalidValueError);
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
}

}  // namespace
}  // namespace core
