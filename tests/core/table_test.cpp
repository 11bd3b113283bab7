#include "core/table.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "core/ordered_map.hpp"
#include "core/quantile.hpp"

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

TEST(Csv, SplitsQuotedFieldsAndLineEndings) {
  auto records = parse_csv("a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\n\n1,\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], (CsvRecord{"x, y", "say \"hi\""}));
  EXPECT_EQ(records[2], (CsvRecord{"1", ""}));
  EXPECT_THROW(parse_csv("a\n\"open"), InvalidValueError);
  EXPECT_EQ(csv_field("plain"), "plain");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
}

TEST(Table, ReadsConvertsAndWritesCsv) {
  Table t = Table::from_csv("date,value,name\n2024-01-13,5,x\n2024-01-06,,\"a,b\"\n", "truth.csv");
  t.convert_to_dates("date", "truth.csv");
  t.convert_to_numbers("value", "truth.csv");
  Table sorted = t.sorted_by_dates("date");
  EXPECT_EQ(sorted.to_csv(), "date,value,name\n2024-01-06,,\"a,b\"\n2024-01-13,5.0,x\n");
  EXPECT_TRUE(std::isnan(sorted.numbers("value")[0]));
}

TEST(Table, MalformedCsvIsAClearError) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "f.csv: the file is empty, a header line is required"},
      {"a,b\n1\n", "f.csv: record 2 has 1 fields, the header has 2"},
      {"a,a\n1,2\n", "f.csv: duplicate column name 'a'"},
  };
  for (const auto& c : cases) {
    try {
      Table::from_csv(c.text, "f.csv");
      ADD_FAILURE() << c.text;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Table t = Table::from_csv("date,value\n2024-01-01,abc\n", "f.csv");
  EXPECT_THROW(t.convert_to_numbers("value", "f.csv"), InvalidValueError);
  EXPECT_THROW(t.convert_to_dates("value", "f.csv"), InvalidValueError);
}

TEST(Quantile, LinearInterpolationBetweenOrderStatistics) {
  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) v.push_back(i);
  EXPECT_NEAR(quantile_skip_nan(v, 0.025), 3.475, 1e-12);
  EXPECT_DOUBLE_EQ(quantile_skip_nan(v, 0.5), 50.5);
  EXPECT_DOUBLE_EQ(quantile_skip_nan({3, 1, 2}, 0.95), 2.9);
  EXPECT_DOUBLE_EQ(quantile_skip_nan({NAN, 4, 2}, 1.0), 4.0);
  EXPECT_TRUE(std::isnan(quantile_skip_nan({NAN}, 0.5)));
  EXPECT_TRUE(std::isnan(quantile_propagate_nan({1, NAN, 3}, 0.5)));
}

}  // namespace
}  // namespace core
