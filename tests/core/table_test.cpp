#include "core/table.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace core {
namespace {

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

// Reading some columns keeps their cells as the whole read has them, in the file's order, and
// refuses every file the whole read refuses with the same message, whichever columns break it.
TEST(Table, ChosenColumnsAreReadAndCheckedLikeTheWholeFile) {
  const std::vector<std::string> wanted{"value", "date", "absent"};
  const char* csv =
      "\xEF\xBB\xBF"
      "date,note,value\n2024-01-13,\"x,\ny\",5\n2024-01-06,,\n";
  const Table whole = Table::from_csv(csv, "f.csv");
  const Table chosen = Table::from_csv(csv, "f.csv", wanted);
  EXPECT_EQ(chosen.columns.keys(), (std::vector<std::string>{"date", "value"}));
  EXPECT_EQ(chosen.texts("date"), whole.texts("date"));
  EXPECT_EQ(chosen.texts("value"), whole.texts("value"));
  EXPECT_EQ(Table::from_csv("a,b\n1,2\n", "f.csv", {"c"}).num_columns(), 0u);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "f.csv: the file is empty, a header line is required"},
      {"date,note\n1,2,3\n", "f.csv: record 2 has 3 fields, the header has 2"},
      {"date,note\n1,2\n1\n1,2,3\n", "f.csv: record 3 has 1 fields, the header has 2"},
      {"date,note,note\n1,2,3\n", "f.csv: duplicate column name 'note'"},
      {"date,note,note\n1,2\n", "f.csv: record 2 has 2 fields, the header has 3"},
      // the file's syntax is checked to its end before the shape of its records
      {"date,note\n1\n\"open", "f.csv: unterminated quoted field at the end of the file"},
      {"date,note\n1,2\n3,\"x\"y\n", "f.csv: unexpected text after a closing quote on line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_MSG(Table::from_csv(c.text, "f.csv"), InvalidValueError, c.message);
    EXPECT_THROW_MSG(Table::from_csv(c.text, "f.csv", wanted), InvalidValueError, c.message);
  }
}

// What to_csv writes, from_csv and the column conversions read back unchanged: texts that need
// quoting, numbers at the edges of the double range, empty cells, dates with a time of day.
TEST(Table, CsvWriteThenReadKeepsEveryValue) {
  Table written;
  written.set_column(
      "date",
      DateColumn{parse_datetime_or_throw("2024-01-06"), parse_datetime_or_throw("2024-02-29 13:45"),
                 parse_datetime_or_throw("1900-03-01 00:00:01"), parse_datetime_or_throw("2099-12-31 23:59:59.250000"),
                 parse_datetime_or_throw("2024-01-06"), parse_datetime_or_throw("2024-01-06"),
                 parse_datetime_or_throw("2024-01-06"), parse_datetime_or_throw("2024-01-06"),
                 parse_datetime_or_throw("2024-01-06"), parse_datetime_or_throw("2024-01-06")});
  written.set_column("value, in \"units\"", NumberColumn{0.1 + 0.2, -0.0, 5e-324, 1.7976931348623157e308, -1e-300,
                                                         123456789012345678.0, NAN, 1.0 / 3.0, 12.0, -7.5});
  written.set_column("name", TextColumn{"", "plain", "a,b", "say \"hi\"", "two\nlines", "cr\r\nlf", " spaced ",
                                        "\xc3\xbcnicode", "\"", ","});
  const std::string csv = written.to_csv();

  Table read = Table::from_csv(csv, "round trip");
  read.convert_to_dates("date", "round trip");
  read.convert_to_numbers("value, in \"units\"", "round trip");
  EXPECT_EQ(read, written) << csv;
  EXPECT_EQ(read.to_csv(), csv);
  EXPECT_TRUE(std::signbit(read.numbers("value, in \"units\"")[1]));  // -0.0 stays negative
}

// A row whose only cell is empty must not become a blank line, which a reader skips.
TEST(Table, CsvWriteThenReadKeepsARowWhoseOnlyCellIsEmpty) {
  struct Case {
    std::string name;
    Column column;
  };
  const Case cases[] = {
      {"text", TextColumn{"a", "", "b", ""}},
      {"number", NumberColumn{1.0, NAN, 2.0, NAN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table written;
    written.set_column("only", c.column);
    Table read = Table::from_csv(written.to_csv(), "round trip");
    if (c.name == "number") read.convert_to_numbers("only", "round trip");
    EXPECT_EQ(read, written) << written.to_csv();
  }
}

}  // namespace
}  // namespace core
