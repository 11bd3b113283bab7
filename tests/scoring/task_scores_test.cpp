/*
 * Follows forecasts from the truth to the summary table. Tasks are scored against the value at
 * their target end date, and baseline forecasts are built for the same tasks from truth that ends
 * a week before the reference date. Panels and summary rows then set a scored model beside a
 * scored baseline. The first half works on one short truth series; the second half skips scoring
 * and uses hand-made scores, so that the means can be checked by hand.
 */
#include "scoring/task_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace scoring {
namespace {

core::Date day(int y, unsigned m, unsigned d) { return core::floor_to_day(core::make_datetime(y, m, d)); }

const std::string kTarget = "wk inc flu hosp";

TaskId task(const char* location, core::Date reference, int horizon) { return {kTarget, location, reference, horizon}; }

// Weekly values ending on Saturdays 2023-12-09 .. 2023-12-30: changes +2, -1, +4.
std::map<core::Date, double> series() {
  return {{day(2023, 12, 9), 10}, {day(2023, 12, 16), 12}, {day(2023, 12, 23), 11}, {day(2023, 12, 30), 15}};
}

TEST(ScoreForecasts, ScoresObservedTasksAndCountsTheOthers) {
  ForecastSet set;
  set.name = "m";
  // Holds the levels 0.025 and 0.975 because score_task refuses a forecast without them.
  const QuantileForecast f{{0.025, 0.25, 0.5, 0.75, 0.975}, {5, 10, 12, 14, 20}};
  set.forecasts = {{task("US", day(2023, 12, 30), 0), f},
                   {task("US", day(2023, 12, 30), 1), f},
                   {task("Texas", day(2023, 12, 30), 0), f}};
  const ScoredSet scored = score_forecasts(set, {{"US", series()}});
  EXPECT_EQ(scored.unobserved, 2u);  // 2024-01-06 is not in the truth; Texas has no truth
  ASSERT_EQ(scored.tasks.size(), 1u);
  EXPECT_EQ(scored.tasks[0].observed, 15);
  EXPECT_EQ(scored.tasks[0].target_end_date, day(2023, 12, 30));
  EXPECT_DOUBLE_EQ(scored.tasks[0].scores.wis.wis, score_task(f, 15).wis.wis);
  // The distance from the median 12 to the observed 15.
  EXPECT_EQ(scored.tasks[0].scores.absolute_error, 3);
}

TEST(WeeklyHistory, FillsMissingWeeksAndStopsAtTheCut) {
  auto s = series();
  // Makes a gap inside the series; it must come back as NaN, so that neighbouring entries stay one
  // week apart and no change is taken across two weeks.
  s.erase(day(2023, 12, 16));
  // The cut date itself is included: 11 on 2023-12-23 is kept and 15 a week later is not.
  const auto history = weekly_history(s, day(2023, 12, 23));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], 10);
  EXPECT_TRUE(std::isnan(history[1]));
  EXPECT_EQ(history[2], 11);
  // A cut before the first value gives an empty history, not an error.
  EXPECT_TRUE(weekly_history(s, day(2023, 12, 2)).empty());
}

TEST(FlatBaselineForecasts, UseTheTruthUpToAWeekBeforeTheReferenceDateOnly) {
  // The forecasts are left empty because the keys alone say what to build. Horizon 1 is not asked
  // for, yet it is built on the way to horizon 2.
  ForecastByTask tasks{{task("US", day(2024, 1, 6), 0), {}},
                       {task("US", day(2024, 1, 6), 2), {}},
                       {task("US", day(2024, 1, 13), 0), {}}};
  FlatBaselineOptions options;
  options.levels = {0.1, 0.5, 0.9};
  options.samples = 2000;
  // A changeable copy, since later values are added to it below.
  auto truth = TruthByLocation{{"US", series()}};
  const BaselineSet built = flat_baseline_forecasts(tasks, truth, options);
  // 2024-01-13 needs a value on 2024-01-06, which the truth does not have
  EXPECT_EQ(built.without_data, 1u);
  ASSERT_EQ(built.forecasts.forecasts.size(), 3u);  // horizons 0, 1, 2 of 2024-01-06
  // -4 -2 -1 1 2 4: level p reads position 5p
  EXPECT_EQ(built.forecasts.forecasts.at(task("US", day(2024, 1, 6), 0)).values, (std::vector<double>{12, 15, 18}));
  // Horizon 2 is three weeks after the last usable value on 2023-12-30, and the median still rests
  // on that 15.
  EXPECT_DOUBLE_EQ(built.forecasts.forecasts.at(task("US", day(2024, 1, 6), 2)).values[1], 15);

  // Values after the cut, however wild, change nothing.
  truth["US"][day(2024, 1, 6)] = 1e6;
  truth["US"][day(2024, 1, 13)] = 0;
  // The options, and with them the seed, are the same as before, so even the sampled horizons can
  // be compared exactly.
  const BaselineSet later = flat_baseline_forecasts(tasks, truth, options);
  for (int h = 0; h <= 2; ++h) {
    SCOPED_TRACE(h);
    const TaskId t = task("US", day(2024, 1, 6), h);
    EXPECT_EQ(later.forecasts.forecasts.at(t).values, built.forecasts.forecasts.at(t).values);
  }
  // The value added on 2024-01-06 is the one that the 2024-01-13 task lacked.
  EXPECT_EQ(later.without_data, 0u);
}

ScoredTask scored(const char* location, int horizon, double wis, bool in50, bool in95) {
  ScoredTask t{task(location, day(2024, 1, 6), horizon), day(2024, 1, 6), 0, {}};
  // The whole score is put into dispersion, so the parts still add up to it.
  t.scores.wis = {wis, wis, 0, 0};
  // Twice the score, so that a mix-up of the two columns would show in the summary.
  t.scores.absolute_error = 2 * wis;
  t.scores.covered_50 = in50;
  t.scores.covered_95 = in95;
  return t;
}

TEST(WisPanels, BaselineOnlyOnTheDatesTheModelForecast) {
  const auto at = [](const char* location, core::Date reference, int horizon, double wis) {
    ScoredTask t = scored(location, horizon, wis, true, true);
    // Only the reference date moves; the target end date stays at 2024-01-06. Points expected at
    // the second date therefore show that the x axis is the reference date.
    t.task.reference_date = reference;
    return t;
  };
  const core::Date first = day(2024, 1, 6), second = day(2024, 1, 13), outside = day(2024, 3, 2);
  const ScoredSet model{"m", {at("US", first, 0, 2), at("US", first, 1, 4), at("US", second, 0, 6)}, 0};
  // a baseline of a whole season: dates and a location the model did not forecast stay out of the
  // panels (and of their scales)
  const ScoredSet baseline{"b",
                           {at("US", first, 0, 1), at("US", first, 1, 3), at("US", second, 0, 5),
                            at("US", outside, 0, 900), at("Texas", first, 0, 7)},
                           0};
  const auto panels = wis_panels(model, baseline);
  ASSERT_EQ(panels.size(), 1u);
  const WisPanel& us = panels.at("US");
  // The x value is the number of days since the epoch.
  const auto day_of = [](core::Date d) { return static_cast<double>(d.time_since_epoch().count()); };
  using Points = std::vector<std::pair<double, double>>;
  // The baseline line averages over horizons: (1 + 3) / 2 = 2 on the first date and 5 on the
  // second.
  EXPECT_EQ(us.baseline.points, (Points{{day_of(first), 2.0}, {day_of(second), 5.0}}));
  // The model is split by horizon instead, so its values appear without averaging.
  EXPECT_EQ(us.by_horizon.at(0).points, (Points{{day_of(first), 2.0}, {day_of(second), 6.0}}));
  EXPECT_EQ(us.by_horizon.at(1).points, (Points{{day_of(first), 4.0}}));
}

TEST(Summarise, MeansAndRelativeWisByLocationAndHorizon) {
  ScoredSet model{"m",
                  {scored("US", 0, 2, true, true), scored("US", 1, 6, false, true), scored("Texas", 0, 1, false, false),
                   scored("Texas", 1, 3, true, true)},
                  0};
  // the baseline lacks Texas horizon 1: it is left out of every relative WIS that holds it
  ScoredSet baseline{
      "b", {scored("US", 0, 4, true, true), scored("US", 1, 4, true, true), scored("Texas", 0, 1, true, true)}, 0};
  // Rows are compared by position: "all" comes before the locations, and within each of them the
  // "all" row comes before the single horizons.
  const auto rows = summarise(model, baseline);
  const struct {
    const char* location;
    const char* horizon;
    std::size_t tasks;
    double wis, coverage_50, coverage_95;
    std::size_t shared;
    // Uses shared tasks alone, unlike the wis column. Over everything the model's mean is (2 + 6 +
    // 1 + 3) / 4 = 3, but the ratio drops Texas horizon 1 and is (2 + 6 + 1) / (4 + 4 + 1) = 1.
    double relative;
  } expected[] = {
      {"all", "all", 4, 3, 0.5, 0.75, 3, 9.0 / 9.0},
      {"all", "0", 2, 1.5, 0.5, 0.5, 2, 3.0 / 5.0},
      {"all", "1", 2, 4.5, 0.5, 1, 1, 6.0 / 4.0},
      {"Texas", "all", 2, 2, 0.5, 0.5, 1, 1},
      {"Texas", "0", 1, 1, 0, 0, 1, 1},
      {"Texas", "1", 1, 3, 1, 1, 0, NAN},
      {"US", "all", 2, 4, 0.5, 1, 2, 1},
      {"US", "0", 1, 2, 1, 1, 1, 0.5},
      {"US", "1", 1, 6, 0, 1, 1, 1.5},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(std::string(e.location) + " " + e.horizon);
    EXPECT_EQ(rows[i].location, e.location);
    EXPECT_EQ(rows[i].horizon, e.horizon);
    EXPECT_EQ(rows[i].tasks, e.tasks);
    EXPECT_DOUBLE_EQ(rows[i].wis, e.wis);
    EXPECT_DOUBLE_EQ(rows[i].absolute_error, 2 * e.wis);
    EXPECT_DOUBLE_EQ(rows[i].coverage_50, e.coverage_50);
    EXPECT_DOUBLE_EQ(rows[i].coverage_95, e.coverage_95);
    EXPECT_EQ(rows[i].relative.shared_tasks, e.shared);
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(e.relative)) {
      EXPECT_TRUE(std::isnan(rows[i].relative.ratio));
    } else {
      EXPECT_DOUBLE_EQ(rows[i].relative.ratio, e.relative);
    }
  }
  const std::string csv = summary_csv(rows);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "location,horizon,tasks,wis,dispersion,overprediction,underprediction,absolute_error,coverage_50,"
            "coverage_95,shared_tasks,model_wis_shared,baseline_wis_shared,relative_wis");
  // With no shared task the two shared means and the ratio are empty fields, not "nan". The line
  // breaks at both ends make the search match a whole row.
  EXPECT_NE(csv.find("\nTexas,1,1,3.0,3.0,0.0,0.0,6.0,1.0,1.0,0,,,\n"), std::string::npos) << csv;
}

}  // namespace
}  // namespace scoring
