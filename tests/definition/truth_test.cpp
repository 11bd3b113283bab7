/*
 * Imports observed data from CSV files and puts it on the grid of dates given by the calibration
 * window and the data frequency. Each test writes or names a file, builds a parser that points to
 * it, runs the date and frequency steps, and then calls `full_truth_import`, which needs the
 * results of both. Outcomes come in two kinds: problems with what the data covers are added to
 * `_error_messages`, while files that cannot be read and invalid settings throw. The resulting
 * table has one row per grid date, with NaN where the file has no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/errors.hpp"
#include "definition/truth.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;
using testing::TempFolder;

// A time at midnight is printed as the bare date, so the expected lists can be written as plain
// days.
std::vector<std::string> dates_of(const core::Table& table) {
  std::vector<std::string> out;
  for (auto t : table.dates("date")) out.push_back(core::format_datetime(t));
  return out;
}

// Returns a parser that is ready for `full_truth_import`. The path is put in single quotes so that
// YAML takes it as text, and it must not contain a single quote itself. No population is set, so
// the location tests set up their own parser.
SimulationDefinitionParser truth_parser(const std::string& file, const std::string& start, const std::string& end,
                                        const std::string& frequency) {
  auto parser = parser_from("sim_definition:\n  calibration:\n    truth_data: {file: '" + file +
                            "', start_date: " + start + ", end_date: " + end + ", frequency: " + frequency + "}\n");
  parser.parse_calibration_dates();
  parser.parse_data_frequency();
  return parser;
}

const char* kNoValues =
    "Truth data contains no values within the calibration date range. Please check that your data dates match the "
    "calibration period.";

// Saturdays of October 2024, one missing (19th), rows outside the window, rows out of order.
const char* kSaturdays =
    "date,value,source\n"
    "2024-10-26,40,b\n"
    "2024-09-28,5,a\n"
    "2024-10-05,10,a\n"
    "2024-10-12,,a\n"
    "2024-11-02,50,b\n";

// The window from 2 to 26 October holds the Saturdays 5, 12, 19 and 26. The rows of 28 September
// and 2 November fall outside and are dropped, and the row of the 26th comes first in the file but
// last in the table.
TEST(TruthImport, WeeklyWindowOnSaturdays) {
  TempFolder folder;
  auto parser = truth_parser(folder.write("truth.csv", kSaturdays), "2024-10-02", "2024-10-26", "W-SAT");
  parser.full_truth_import();
  EXPECT_TRUE(parser._error_messages.empty());
  const core::Table& t = *parser._truth_data;
  // `source` is not a column the run reads: it is left in the file
  EXPECT_EQ(t.columns.keys(), (std::vector<std::string>{"date", "value"}));
  EXPECT_EQ(dates_of(t), (std::vector<std::string>{"2024-10-05", "2024-10-12", "2024-10-19", "2024-10-26"}));
  const auto& v = t.numbers("value");
  EXPECT_EQ(v[0], 10);
  EXPECT_TRUE(std::isnan(v[1]));  // empty in the file
  EXPECT_TRUE(std::isnan(v[2]));  // not in the file
  EXPECT_EQ(v[3], 40);
  // a table's other columns are put on the grid with it, empty where a date is not in the file
  core::Table with_source = core::Table::from_csv(kSaturdays, "truth.csv");
  // The CSV reader leaves the dates as text, so the column is converted before the rows can be
  // matched with the grid.
  with_source.convert_to_dates("date", "truth.csv");
  const core::Table filled =
      filter_and_fill_dates(with_source, "W-SAT", core::make_datetime(2024, 10, 2), core::make_datetime(2024, 10, 26));
  // The 19th has no row in the file, so its text cell is the empty string, where a number column
  // would have NaN.
  EXPECT_EQ(filled.texts("source"), (std::vector<std::string>{"a", "a", "", "b"}));
}

// The truth file's columns besides date, value and the location columns are not read, so a
// file with many of them costs the run no more than a plain one; the file is still checked whole.
TEST(TruthImport, ColumnsTheRunDoesNotReadAreLeftInTheFile) {
  TempFolder folder;
  // `date` is not the first column here, so the reader has to find its columns by name and not by
  // position.
  std::string header = "note_0,date";
  std::string row = "x,2024-10-05";
  for (int c = 1; c < 50; ++c) {
    header += ",note_" + std::to_string(c);
    row += ",x";
  }
  const std::string path = folder.write("truth.csv", header + ",location_name,value\n" + row + ",Texas,12\n");
  const core::Table read = import_truth_data(path);
  // The kept columns come in the file's order, with `location_name` before `value`.
  EXPECT_EQ(read.columns.keys(), (std::vector<std::string>{"date", "location_name", "value"}));
  EXPECT_EQ(read.numbers("value"), (std::vector<double>{12}));
  // a record short of one unread cell is refused as before
  folder.write("truth.csv", header + ",location_name,value\n" + row + ",Texas,12\n" + row + ",Texas\n");
  // The header counts as record 1, so the short row is record 3. There are 50 note columns plus
  // `date`, `location_name` and `value`, which makes 53 fields; the short row ends at Texas and
  // has 52.
  EXPECT_THROW_MSG(import_truth_data(path), core::InvalidValueError,
                   path + ": record 3 has 52 fields, the header has 53");
}

TEST(TruthImport, SundaysMissEverySaturdayRow) {
  TempFolder folder;
  auto parser = truth_parser(folder.write("truth.csv", kSaturdays), "2024-10-02", "2024-10-26", "W-SUN");
  parser.full_truth_import();
  // The Sundays in the window are 6, 13 and 20 October, and no row of the file has one of those
  // dates. The grid is still built and stored, but with no number in it, which is what the message
  // reports.
  EXPECT_EQ(parser._error_messages, (std::vector<std::string>{kNoValues}));
  EXPECT_EQ(dates_of(*parser._truth_data), (std::vector<std::string>{"2024-10-06", "2024-10-13", "2024-10-20"}));
}

TEST(TruthImport, Messages) {
  struct Case {
    std::string csv, start, end, frequency;
    std::vector<std::string> messages;
    bool has_table;
    std::size_t rows;
  };
  // The row counts are grid sizes and not file sizes. October 2024 has four Saturdays and four
  // Sundays, and plain `W` means Sundays. `D` from the 1st to the 10th gives 10 rows, none of
  // which matches a reading taken at noon because grid dates are at midnight. `M` uses month ends,
  // so 31 October and 30 November fit before 15 December and 31 December does not. Without the two
  // required columns no table is stored.
  const Case cases[] = {
      {"week,value\n2024-10-05,1\n",
       "2024-10-01",
       "2024-10-31",
       "W-SAT",
       {"Truth data must have 'date' and 'value' columns"},
       false,
       0},
      {"date,count\n2024-10-05,1\n",
       "2024-10-01",
       "2024-10-31",
       "W-SAT",
       {"Truth data must have 'date' and 'value' columns"},
       false,
       0},
      {"date,value\n2024-10-05,1\n", "2024-10-31", "2024-10-01", "W-SAT", {kNoValues}, true, 0},  // empty grid
      {"date,value\n2024-10-05,\n2024-10-12,\n", "2024-10-01", "2024-10-31", "W-SAT", {kNoValues}, true, 4},
      {"date,value\n2024-10-05 12:00:00,3\n", "2024-10-01", "2024-10-10", "D", {kNoValues}, true, 10},
      {"date,value\n2024-10-31,3\n2024-11-30,4\n", "2024-10-01", "2024-12-15", "M", {}, true, 2},
      {"date,value\n2024-10-06,3\n", "2024-10-01", "2024-10-31", "W", {}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv + " " + c.frequency);
    TempFolder folder;
    auto parser = truth_parser(folder.write("truth.csv", c.csv), c.start, c.end, c.frequency);
    parser.full_truth_import();
    EXPECT_EQ(parser._error_messages, c.messages);
    // Stops the test on a mismatch, because the next check dereferences the table.
    ASSERT_EQ(parser._truth_data.has_value(), c.has_table);
    if (c.has_table) {
      EXPECT_EQ(parser._truth_data->num_rows(), c.rows);
    }
  }
}

// These faults throw instead of adding a message, so the import cannot go on with part of a file.
TEST(TruthImport, BrokenFilesAreErrors) {
  TempFolder folder;
  struct Case {
    std::string csv;
    std::string message;
  };
  const std::string path = folder.path() + "/truth.csv";
  // Two ways of counting appear in the messages: `row 1` is the first data row, while `record 2`
  // is the same line counted with the header. A repeated date is refused because one grid date can
  // take only one value.
  const Case cases[] = {
      {"", path + ": the file is empty, a header line is required"},
      {"date,value\n2024-10-05,1\n2024-10-05,2\n",
       "Truth data has the date 2024-10-05 more than once; it cannot be put on the calibration dates"},
      {"date,value\nyesterday,1\n", path + ": column 'date', row 1: 'yesterday' is not a date"},
      {"date,value\n2024-10-05,many\n", path + ": column 'value', row 1: 'many' is not a number"},
      {"date,value\n2024-10-05,1,2\n", path + ": record 2 has 3 fields, the header has 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    // Every case overwrites the same file, so `path` can be used in the expected messages before
    // anything is written.
    folder.write("truth.csv", c.csv);
    auto parser = truth_parser(path, "2024-10-01", "2024-10-31", "W-SAT");
    EXPECT_THROW_MSG(parser.full_truth_import(), core::InvalidValueError, c.message);
  }
  // With an absolute path the message names the file's own folder, and the advice about relative
  // paths is left out.
  auto missing = truth_parser(folder.path() + "/none.csv", "2024-10-01", "2024-10-31", "W-SAT");
  EXPECT_THROW_MSG(missing.full_truth_import(), core::FileNotFoundError,
                   "File " + folder.path() + "/none.csv not found (looked in " + folder.path() + ")");
  auto bad_code = truth_parser(path, "2024-10-01", "2024-10-31", "W-XYZ");
  // Replaces the broken file left by the last case, so the frequency code is the only thing that
  // can fail. The earlier frequency step accepted W-XYZ; the code is checked during the import.
  folder.write("truth.csv", "date,value\n2024-10-05,1\n");
  EXPECT_THROW_MSG(bad_code.full_truth_import(), core::InvalidValueError, "Invalid frequency: W-XYZ");
}

// A truth path is taken from the working directory; when the file is missing there but the run
// folder has one of that name, the message says where it is.
TEST(TruthImport, MissingRelativeFileNamesTheFolders) {
  TempFolder folder;
  folder.write("truth_beside_the_definition.csv", "date,value\n2024-10-05,1\n");
  // The message names the real working directory, so it is taken at run time. The test needs that
  // directory to have no file of this name.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string run_folder;
    std::string message;
  };
  const std::string looked = "File truth_beside_the_definition.csv not found (looked in " + cwd +
                             ": a relative truth path is taken from the working directory)";
  // An empty run folder, or one equal to the working directory, adds nothing to the message. Only
  // a different folder that does hold the file brings the hint with its full path; the file is
  // named there, not loaded in place of the missing one.
  const Case cases[] = {
      {"", looked},
      {cwd, looked},
      {folder.path(), looked + "; the run folder has " + folder.path() +
                          "/truth_beside_the_definition.csv: write that path in calibration.truth_data.file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_folder);
    auto parser = truth_parser("truth_beside_the_definition.csv", "2024-10-01", "2024-10-31", "W-SAT");
    EXPECT_THROW_MSG(parser.full_truth_import(c.run_folder), core::FileNotFoundError, c.message);
  }
}

// Hub target files hold every location; a run keeps the rows of its own and refuses a file
// that would calibrate one place on another's admissions.
TEST(TruthImport, LocationColumns) {
  // Four files cover the ways a place can be given: many places with code and name, a single place
  // with both, codes only, and no location column.
  TempFolder folder;
  const std::string hub = folder.write("hub.csv",
                                       "date,location,location_name,value,weekly_rate\n"
                                       "2024-10-05,06,California,100,0.3\n"
                                       "2024-10-05,48,Texas,200,0.6\n"
                                       "2024-10-05,US,US,3000,0.9\n"
                                       "2024-10-12,06,California,110,0.3\n"
                                       "2024-10-12,48,Texas,210,0.7\n"
                                       "2024-10-12,US,US,3100,0.9\n");
  const std::string us = folder.write("us.csv",
                                      "date,value,location,location_name\n"
                                      "2024-10-05,3000,US,US\n2024-10-12,3100,US,US\n");
  const std::string codes = folder.write("codes.csv", "date,value,location\n2024-10-05,200,48\n2024-10-12,210,48\n");
  const std::string plain = folder.write("plain.csv", "date,value\n2024-10-05,200\n2024-10-12,210\n");
  struct Case {
    std::string file, key, population;
    std::string message;         // "" when the import succeeds
    std::vector<double> values;  // the values kept
  };
  // A given key decides alone and matches a code or a name in any letter case, even against the
  // population. With no key, a file of several places is refused, and the example in the message
  // is the population's code if the file has it (Texas gives '48'), else the first one listed
  // ('06' for Vermont). A file of one named place must agree with the population. A key is also
  // refused when the file has no column to look it up in.
  const Case cases[] = {
      {hub, "'48'", "Texas", "", {200, 210}},
      {hub, "Texas", "Texas", "", {200, 210}},
      {hub, "texas", "Texas", "", {200, 210}},
      {hub, "06", "California", "", {100, 110}},  // YAML reads 06 as the number 6
      {hub, "US", "US", "", {3000, 3100}},
      {hub, "US", "Texas", "", {3000, 3100}},  // chosen by name: the user's word stands
      {hub,
       "",
       "Texas",
       hub + " holds 3 locations (California (06), Texas (48), US); choose one with "
             "calibration.truth_data.location (a code or a name, e.g. location: '48')",
       {}},
      {hub,
       "",
       "Vermont",
       hub + " holds 3 locations (California (06), Texas (48), US); choose one with "
             "calibration.truth_data.location (a code or a name, e.g. location: '06')",
       {}},
      {hub,
       "Vermont",
       "Vermont",
       "calibration.truth_data.location is 'Vermont' but " + hub +
           " has no rows for it; it holds California (06), Texas (48), US",
       {}},
      {us, "", "US", "", {3000, 3100}},
      {us, "", "us", "", {3000, 3100}},
      {us,
       "",
       "Texas",
       us + " holds US, the population is Texas; give the truth file of Texas (or, if they are one place, set "
            "calibration.truth_data.location: 'US')",
       {}},
      {codes, "", "California", "", {200, 210}},  // a code alone cannot be compared with a name
      {codes, "48", "Texas", "", {200, 210}},
      {plain, "", "Texas", "", {200, 210}},
      {plain,
       "Texas",
       "Texas",
       "calibration.truth_data.location is 'Texas' but " + plain + " has no 'location' or 'location_name' column",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " location: " + c.key + ", population " + c.population);
    // An empty key leaves the entry out of the YAML altogether, which differs from giving an empty
    // location.
    const std::string location = c.key.empty() ? "" : ", location: " + c.key;
    auto parser = parser_from("sim_definition:\n  calibration:\n    truth_data: {file: '" + c.file +
                              "', start_date: 2024-10-01, end_date: 2024-10-31, frequency: W-SAT" + location + "}\n");
    parser.parse_calibration_dates();
    parser.parse_data_frequency();
    // The population is set directly instead of being parsed; it has to be there before the
    // import, which compares it with the file's location.
    parser._population = population::Population(c.population);
    parser.full_truth_import();
    if (!c.message.empty()) {
      EXPECT_EQ(parser._error_messages, (std::vector<std::string>{c.message}));
      // A refused file leaves no table behind, so later steps cannot use the wrong place's values.
      EXPECT_FALSE(parser._truth_data.has_value());
      continue;
    }
    EXPECT_TRUE(parser._error_messages.empty());
    ASSERT_TRUE(parser._truth_data.has_value());
    const auto& values = parser._truth_data->numbers("value");
    // The October grid has four Saturdays and the files fill only the first two. The rest are NaN,
    // which never compares equal, so just the first two are checked.
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 2), c.values);
  }
  auto listed = parser_from("sim_definition:\n  calibration:\n    truth_data: {file: '" + hub +
                            "', start_date: 2024-10-01, end_date: 2024-10-31, frequency: W-SAT, location: [48]}\n");
  listed.parse_calibration_dates();
  listed.parse_data_frequency();
  // A list is a mistake in the definition and not in the data, so it throws with the place in the
  // YAML instead of adding a message.
  EXPECT_THROW_MSG(listed.full_truth_import(), core::InvalidValueError,
                   "definition.yaml: line 3: sim_definition.calibration.truth_data.location must be a location code "
                   "or name, got list [48]");
}

TEST(TruthImport, RealWeeklySeries) {
  auto parser = truth_parser(std::string(FORECAST_SOURCE_DIR) + "/tests/definition/fixtures/truth_vermont.csv",
                             "2023-10-07", "2023-12-30", "W-SAT");
  parser.full_truth_import();
  EXPECT_TRUE(parser._error_messages.empty());
  const core::Table& t = *parser._truth_data;
  // From 7 October to 30 December 2023, both Saturdays, there are 13 Saturdays, and the file has a
  // value for each.
  EXPECT_EQ(t.num_rows(), 13u);
  EXPECT_EQ(t.columns.keys(), (std::vector<std::string>{"date", "value", "location", "location_name"}));
  for (double v : t.numbers("value")) EXPECT_FALSE(std::isnan(v));
}

// Simulation dates follow the data frequency as well: 2 October is a Wednesday, so the first date
// is Saturday the 5th, and the end date is itself a Saturday and is included.
TEST(TruthImport, SimulationDatesOnTheSameGrid) {
  auto parser = parser_from(R"(
sim_definition:
  sim_settings: {sim_params: {start_date: 2024-10-02, end_date: 2024-10-26}}
  calibration: {truth_data: {frequency: W-SAT}}
)");
  parser.parse_simulation_dates();
  parser.parse_data_frequency();
  const auto dates = parser.get_simulation_dates();
  // Must stop the test on failure, since `front` and `back` are undefined on an empty list.
  ASSERT_EQ(dates.size(), 4u);
  EXPECT_EQ(core::format_date(core::to_datetime(dates.front())), "2024-10-05");
  EXPECT_EQ(core::format_date(core::to_datetime(dates.back())), "2024-10-26");
}

}  // namespace
}  // namespace definition
