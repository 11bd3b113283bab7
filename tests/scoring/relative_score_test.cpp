/*
 * Checks that a model is compared with a baseline by dividing their mean scores over the tasks
 * both hold, and that the ratio is NaN when they share none.
 */
#include "scoring/relative_score.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace scoring {
namespace {

// Target and date are fixed, so location and horizon alone tell tasks apart.
TaskId task(const char* location, int horizon) {
  return {"wk inc flu hosp", location, core::floor_to_day(core::make_datetime(2024, 1, 6)), horizon};
}

TEST(RelativeScore, IsTheRatioOfMeansOverTheSharedTasksOnly) {
  const ScoreByTask model{{task("US", 0), 2}, {task("US", 1), 4}, {task("Texas", 0), 6}};
  const ScoreByTask baseline{{task("US", 0), 4}, {task("US", 1), 4}, {task("Vermont", 0), 100}};
  // US 0 and US 1 are shared: (2 + 4) / 2 = 3 against (4 + 4) / 2 = 4.
  const RelativeScore r = relative_score(model, baseline);
  EXPECT_EQ(r.shared_tasks, 2u);
  EXPECT_DOUBLE_EQ(r.model_mean, 3);
  EXPECT_DOUBLE_EQ(r.baseline_mean, 4);
  EXPECT_DOUBLE_EQ(r.ratio, 0.75);
  // A ratio of means (3 / 4), not a mean of ratios ((2 / 1 + 4 / 7) / 2).
  const RelativeScore uneven = relative_score(model, {{task("US", 0), 1}, {task("US", 1), 7}});
  EXPECT_DOUBLE_EQ(uneven.ratio, 0.75);
}

TEST(RelativeScore, IsNotANumberWithoutSharedTasks) {
  const RelativeScore r = relative_score({{task("US", 0), 2}}, {{task("US", 1), 4}});
  EXPECT_EQ(r.shared_tasks, 0u);
  EXPECT_TRUE(std::isnan(r.ratio));
}

}  // namespace
}  // namespace scoring
