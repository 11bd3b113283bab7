#include "forecast/plot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "forecast/output_tables.hpp"

namespace forecast {
namespace {

TEST(PlotQuantiles, DrawsAndSavesAPngAndConvertsTheCallersTruthDates) {
  std::vector<core::Table> trajs;
  const core::DateTime first = core::make_datetime(2023, 10, 7);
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
  core::Table q = finish_forecast_table(post_process_trajectories_hubverse(trajs, "US"), core::add_days(first, 77));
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
