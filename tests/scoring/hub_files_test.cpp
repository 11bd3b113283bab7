/*
 * Checks the CSV readers for forecasts and truth against real files in a temporary folder. The
 * fixture starts each test with an empty folder, and its write helper returns the full path
 * because the expected messages begin with it. Forecast rows are grouped into tasks keyed by
 * target, location, reference date and horizon; truth rows become a map from date to value per
 * location. Both readers are given single files as well as folders.
 */
#include "scoring/hub_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace scoring {
namespace {

namespace fs = std::filesystem;

// Cuts the datetime down to a whole day, the form in which dates serve as keys below.
core::Date day(int y, unsigned m, unsigned d) { return core::floor_to_day(core::make_datetime(y, m, d)); }

class HubFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::path(testing::TempDir()) / ("hub_files_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; a stray .csv would change
    // the file counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Lets a name carry a subfolder, as in "model/US.csv".
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
};

constexpr const char* kHeader =
    "reference_date,horizon,weeks_ahead,target,target_end_date,location,output_type,output_type_id,value\n";

TEST_F(HubFiles, ReadsQuantileTasksFromEveryFileAndCountsOtherOutputTypes) {
  // The levels are written from high to low, so the ascending order expected below has to come
  // from the reader.
  write("model/US.csv", std::string(kHeader) +
                            "2024-01-06,1,2,wk inc flu hosp,2024-01-13,US,quantile,0.75,30\n"
                            "2024-01-06,1,2,wk inc flu hosp,2024-01-13,US,quantile,0.5,20\n"
                            "2024-01-06,1,2,wk inc flu hosp,2024-01-13,US,quantile,0.25,10.5\n"
                            "2024-01-06,1,2,wk inc flu hosp,2024-01-13,US,pmf,large_increase,0.1\n");
  write("model/06.csv", std::string(kHeader) + "2024-01-06,0,1,wk inc flu hosp,2024-01-06,06,quantile,0.5,7\n");
  write("model/notes.txt", "not a forecast");
  write("model/older/US.csv", "a subfolder, such as an older vintage, is not read");
  const ForecastSet set = read_hub_forecasts((dir_ / "model").string());
  // The set takes its name from the last part of the folder path.
  EXPECT_EQ(set.name, "model");
  EXPECT_EQ(set.files, 2u);
  // The pmf row is counted but adds no level to the US task it shares a key with.
  EXPECT_EQ(set.other_output_rows, 1u);
  ASSERT_EQ(set.forecasts.size(), 2u);
  const QuantileForecast& us = set.forecasts.at({"wk inc flu hosp", "US", day(2024, 1, 6), 1});
  EXPECT_EQ(us.levels, (std::vector<double>{0.25, 0.5, 0.75}));
  EXPECT_EQ(us.values, (std::vector<double>{10.5, 20, 30}));
  // The location stays text: "06" keeps its leading zero.
  EXPECT_EQ(set.forecasts.at({"wk inc flu hosp", "06", day(2024, 1, 6), 0}).values, std::vector<double>{7});
}

TEST_F(HubFiles, RefusesBrokenForecastFilesNamingTheLine) {
  // Stops just before output_type_id, so a case appends its own level and value.
  const std::string row = "2024-01-06,0,1,wk inc flu hosp,2024-01-06,US,quantile,";
  const struct {
    const char* name;
    std::string text;
    const char* message;  // after "<path> "
  } cases[] = {
      {"date", std::string(kHeader) + "2024-01-32,0,1,t,2024-01-06,US,quantile,0.5,1\n",
       "line 2: reference_date '2024-01-32' is not a date (YYYY-MM-DD)"},
      {"horizon", std::string(kHeader) + "2024-01-06,one,1,t,2024-01-06,US,quantile,0.5,1\n",
       "line 2: horizon 'one' is not a whole number of weeks"},
      {"end", std::string(kHeader) + "2024-01-06,1,2,t,2024-01-06,US,quantile,0.5,1\n",
       "line 2: target_end_date 2024-01-06 is not reference_date + 1 weeks"},
      {"value", std::string(kHeader) + row + "0.5,\n", "line 2: value '' is not a finite number"},
      {"level", std::string(kHeader) + row + "half,1\n", "line 2: output_type_id 'half' is not a finite number"},
      {"twice", std::string(kHeader) + row + "0.5,1\n" + row + "0.50,2\n",
       "line 3: a second value at level 0.50 for US 2024-01-06 horizon 0 (wk inc flu hosp)"},
      {"crossing", std::string(kHeader) + row + "0.25,5\n" + row + "0.5,4\n",
       "line 2: US 2024-01-06 horizon 0 (wk inc flu hosp): quantiles decrease: 4 at level 0.5 after 5 at level 0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(std::string(c.name) + ".csv", c.text);
    EXPECT_THROW_MSG(read_hub_forecasts(path), core::InvalidValueError, path + " " + c.message);
  }
}

TEST_F(HubFiles, RefusesMissingPathsColumnsAndTasksGivenTwice) {
  const std::string missing = (dir_ / "nowhere").string();
  EXPECT_THROW_MSG(read_hub_forecasts(missing), core::FileNotFoundError, "File " + missing + " not found");
  fs::create_directories(dir_ / "empty");
  // A folder without .csv files is an error, not an empty set.
  EXPECT_THROW_MSG(read_hub_forecasts((dir_ / "empty").string()), core::InvalidValueError,
                   (dir_ / "empty").string() + ": no .csv files in the folder");
  // There are no data rows, so the header alone must trigger the error.
  const std::string no_value = write("no_value.csv",
                                     "reference_date,target,horizon,target_end_date,location,"
                                     "output_type,output_type_id\n");
  EXPECT_THROW_MSG(read_hub_forecasts(no_value), core::MissingKeyError, no_value + ": no column 'value'");
  const std::string row = "2024-01-06,0,1,wk inc flu hosp,2024-01-06,US,quantile,0.5,1\n";
  const std::string a = write("twice/a.csv", std::string(kHeader) + row);
  const std::string b = write("twice/b.csv", std::string(kHeader) + row);
  // The same task in two files is refused as a whole; the message blames b and names a as the
  // earlier holder, so a.csv has to be read first.
  EXPECT_THROW_MSG(read_hub_forecasts((dir_ / "twice").string()), core::InvalidValueError,
                   b + ": US 2024-01-06 horizon 0 (wk inc flu hosp) is also in " + a);
}

TEST_F(HubFiles, ReadsTruthByLocationAndDate) {
  write("truth/US.csv", "date,value,location,location_name\n2024-01-06,100,US,US\n2024-01-13,,US,US\n");
  // The key comes from the location column, not from the file name: Vermont.csv is found under
  // "50".
  write("truth/Vermont.csv", "date,value,location,location_name\n2024-01-06,3,50,Vermont\n");
  const TruthByLocation truth = read_hub_truth((dir_ / "truth").string());
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_EQ(truth.at("US").size(), 1u);  // the empty week is not an observation
  EXPECT_EQ(truth.at("US").at(day(2024, 1, 6)), 100);
  EXPECT_EQ(truth.at("50").at(day(2024, 1, 6)), 3);
  // This header has no location_name, so the reader must manage without that column.
  const std::string twice = write("twice.csv", "date,value,location\n2024-01-06,1,US\n2024-01-06,2,US\n");
  EXPECT_THROW_MSG(read_hub_truth(twice), core::InvalidValueError,
                   twice + " line 3: location US has a second value for 2024-01-06");
  // An empty value means a missing week, but text that is not a number is an error.
  const std::string text = write("text.csv", "date,value,location\n2024-01-06,many,US\n");
  EXPECT_THROW_MSG(read_hub_truth(text), core::InvalidValueError,
                   text + " line 2: value 'many' is not a finite number");
}

}  // namespace
}  // namespace scoring
