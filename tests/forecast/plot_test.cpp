/*
 * Draws forecasts to image files and checks both the data picked for the picture and the files
 * that result. The first test builds quantiles from made-up trajectories and plots them against a
 * truth table. The others check the axis label for a frequency code and rebuild a finished run
 * folder, from which a picture is read and saved alone and as an overview. Image content is not
 * compared: a file only has to exceed 1000 bytes, so a visual change passes unseen here.
 */
#include "forecast/plot.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "forecast/forecast_picture.hpp"
#include "forecast/output_tables.hpp"

namespace forecast {
namespace {

TEST(PlotQuantiles, DrawsAndSavesAPngAndConvertsTheCallersTruthDates) {
  std::vector<core::Table> trajs;
  const core::DateTime first = core::make_datetime(2023, 10, 7);
  // Fifty trajectories of 16 weekly values, each 20 above the one before. In week 0 they run from
  // 0 to 980 and each later week adds 100, so the quantiles are spread apart and the band has
  // visible width.
  for (int i = 0; i < 50; ++i) {
    core::DateColumn dates;
    core::NumberColumn values;
    for (int w = 0; w < 16; ++w) {
      dates.push_back(core::add_days(first, 7.0 * w));
      values.push_back(100.0 * w + 20.0 * i);
    }
    core::Table t;
    t.set_column("date", dates);
    t.set_column("value", values);
    trajs.push_back(t);
  }
  // 77 days is 11 weeks, so the date passed here is 2023-12-23, inside the 16 weeks, with
  // trajectory dates on both sides of it.
  core::Table q = finish_forecast_table(post_process_trajectories_hubverse(trajs, "US"), core::add_days(first, 77));
  // The last row has a date but no value; it still counts among the three dates expected after
  // plotting.
  core::Table truth = core::Table::from_csv("date,value\n2023-10-07,450\n2023-10-14,560\n2023-10-21,\n", "truth");
  Figure figure(5, 3, 100);
  plot_quantiles(q, truth, 0.95, 0.05, &figure);
  EXPECT_EQ(truth.dates("date").size(), 3u);  // converted in the caller's table
  const std::string path = std::string(FORECAST_BINARY_DIR) + "/plot_test.png";
  figure.save_png(path);
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  EXPECT_THROW(figure.save_png("/nonexistent-folder/x.png"), core::RuntimeError);
}

}  // namespace
}  // namespace forecast

namespace forecast {
namespace {

// W-SAT and W must give the same label, so the weekday suffix has no effect, and an empty code
// drops the period word instead of failing.
TEST(ForecastPicture, SaysWhatIsCountedFromTheFrequency) {
  const std::pair<const char*, const char*> cases[] = {{"W-SAT", "Weekly hospital admissions"},
                                                       {"W", "Weekly hospital admissions"},
                                                       {"D", "Daily hospital admissions"},
                                                       {"M", "Monthly hospital admissions"},
                                                       {"", "Hospital admissions"}};
  for (const auto& [code, label] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(counted_label(code), label);
  }
}

// A run folder as run_forecast leaves it, with a hub-format truth file of two places: the
// picture shows the run's own place only, and the page and the overview are written.
TEST(ForecastPicture, PictureOfARunFolderAndTheOverview) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(FORECAST_BINARY_DIR) / ("picture_test_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "truth.csv") << "date,location,location_name,value\n"
                                         "2023-12-23,48,Texas,100\n2023-12-23,US,US,5000\n"
                                         "2023-12-30,48,Texas,120\n2023-12-30,US,US,5200\n"
                                         "2024-01-06,48,Texas,\n2024-01-06,US,US,5400\n";
  std::ofstream(folder / "definition.yaml")
      << "sim_definition:\n  sim_settings:\n    sim_params:\n      location: {type: country, value: Texas}\n"
         "      start_date: 2023-12-02\n      end_date: 2023-12-30\n"
         "  calibration:\n    truth_data: {file: '"
      << (folder / "truth.csv").string() << "', frequency: W-SAT, location: '48'}\n";
  // Four dates with five quantile levels give 20 rows. The value is 100 + 200 times the level, so
  // 0.025 gives 105, the median 200 and 0.975 gives 295, the same on each date.
  std::string forecast = "target_end_date,value,output_type_id,output_type,location,is_forecast\n";
  for (const char* date : {"2023-12-23", "2023-12-30", "2024-01-06", "2024-01-13"}) {
    for (const char* level : {"0.025", "0.25", "0.5", "0.75", "0.975"}) {
      forecast += std::string(date) + "," + std::to_string(100 + 200 * std::stod(level)) + "," + level +
                  ",quantile,Texas," + (std::string(date) > "2023-12-30" ? "True" : "False") + "\n";
    }
  }
  std::ofstream(folder / "forecast.csv") << forecast;

  const ForecastPicture picture = picture_of_run(folder.string(), core::floor_to_day(core::make_datetime(2024, 1, 6)));
  EXPECT_EQ(picture.location, "Texas");
  EXPECT_EQ(picture.y_label, "Weekly hospital admissions");
  EXPECT_EQ(core::format_date(core::to_datetime(picture.forecast_start)), "2023-12-30");
  // Texas has three rows, but the one for 2024-01-06 has no value and is left out, so the last
  // observed point is the 120 of 2023-12-30.
  ASSERT_EQ(picture.observed.size(), 2u);  // Texas's two values, not the US rows
  EXPECT_EQ(picture.observed[1].second, 120);

  save_forecast_png(picture, (folder / "forecast.png").string(), 50);
  save_overview({picture, picture, picture}, "title", (folder / "overview.png").string(),
                (folder / "overview.pdf").string());
  for (const char* file : {"forecast.png", "overview.png", "overview.pdf"}) {
    EXPECT_GT(fs::file_size(folder / file), 1000u) << file;
  }
  // A leftover temporary file beside the PDF would mean that the overview was not completed
  // cleanly.
  EXPECT_FALSE(fs::exists(folder / "overview.pdf.tmp"));
  EXPECT_THROW(save_forecast_png(picture, (folder / "no" / "x.png").string()), core::RuntimeError);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace forecast
