// Cost of one distance evaluation as the sampler pays it once per simulation: align a weekly
// observed series of the calibration window with a simulated series, then take the measure.
#include <benchmark/benchmark.h>

#include <cmath>

#include "calibration/simulation_output.hpp"
#include "core/datetime.hpp"
#include "definition/distance.hpp"

namespace {

calibration::SimulationOutput weekly_record(int weeks, int first_week, double scale) {
  core::Table table;
  core::DateColumn dates;
  core::NumberColumn values;
  const core::DateTime start = core::make_datetime(2023, 10, 7);
  for (int w = 0; w < weeks; ++w) {
    dates.push_back(core::add_days(start, 7.0 * (first_week + w)));
    values.push_back(w % 7 == 3 ? std::nan("") : scale * (100 + 10 * w));
  }
  table.columns.insert_or_assign("date", dates);
  table.columns.insert_or_assign("value", values);
  return calibration::make_observation_record(table);
}

void BM_Distance(benchmark::State& state, const char* name) {
  const int weeks = static_cast<int>(state.range(0));
  const auto observed = weekly_record(weeks, 0, 1.0);
  const auto simulated = weekly_record(weeks + 4, -2, 1.1);
  const auto distance = definition::build_distance_function(name);
  for (auto _ : state) benchmark::DoNotOptimize(distance(observed, simulated));
}

BENCHMARK_CAPTURE(BM_Distance, rmse, "rmse")->Arg(13)->Arg(52);
BENCHMARK_CAPTURE(BM_Distance, recency_weighted_rmse, "recency_weighted_rmse")->Arg(13)->Arg(52);

}  // namespace
