// Cost of `run_forecast --check` on the bundled examples: every definition stage, the overlap
// checks and the checks before the first simulation, without calibrating. The goal is well
// under a second a run folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "forecast/command_line.hpp"
#include "forecast/pipeline.hpp"

namespace {

void check_example(benchmark::State& state, const std::string& folder, const std::string& data_folder) {
  // The examples name their truth files from the repository root.
  if (::chdir(FORECAST_SOURCE_DIR) != 0) {
    state.SkipWithError("cannot enter the source folder");
    return;
  }
  forecast::RunOptions options;
  options.folder_path = folder;
  options.data_folder_path = data_folder;
  options.check_only = true;
  for (auto _ : state) {
    std::ostringstream err;
    if (forecast::check_run_folder(options, err) != 0) {
      state.SkipWithError(err.str().c_str());
      return;
    }
    benchmark::DoNotOptimize(err);
  }
}

void BM_CheckUsExample(benchmark::State& state) { check_example(state, "examples/us_flu_2023", "./tarvolin-data"); }
BENCHMARK(BM_CheckUsExample)->Unit(benchmark::kMillisecond);

void BM_CheckCaliforniaExample(benchmark::State& state) {
  check_example(state, "examples/california_flu_2023", "examples/store");
}
BENCHMARK(BM_CheckCaliforniaExample)->Unit(benchmark::kMillisecond);

}  // namespace
