// forecast_hub's side-by-side runs: the five locations of examples/hub for one reference date
// (--jobs 5) against each location run alone, to compare the whole with the slowest single one.
// Each location runs in a forked process, as forecast_hub runs it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "forecast/pipeline.hpp"
#include "hub/hub_config.hpp"
#include "hub/locations.hpp"
#include "hub/run_plan.hpp"
#include "hub/runner.hpp"
#include "platform/yaml_reader.hpp"

namespace {

// Times whole pipeline runs for the hub example's locations, one alone or all together. The first
// benchmark to ask for the prepared jobs plans every location and writes its run folder; later
// ones reuse that result. Both benchmarks then hand their list of jobs to the same timing
// function, which runs each job's folder against the shared data store.
struct Prepared {
  std::vector<hub::Job> jobs;
  std::string store;
};

// The static local is initialised on the first call only, and both benchmarks make that call
// before their timing loop, so planning and writing folders stay out of the figures.
const Prepared& prepared() {
  static const Prepared p = [] {
    const std::string config_path = std::string(FORECAST_SOURCE_DIR) + "/examples/hub/hub.yaml";
    hub::HubConfig config = hub::read_hub_config(config_path);
    // The process id in the folder name keeps two benchmark processes running at once from writing
    // into the same output.
    config.output = (std::filesystem::temp_directory_path() / ("bench_hub_" + std::to_string(::getpid()))).string();
    const core::Date reference = *config.reference_date;
    const core::TreeValue definition = platform::read_yaml_file(config.definition);
    Prepared out;
    out.store = config.data_store;
    for (const auto& location : hub::select_locations(hub::store_locations(config.data_store), config.locations)) {
      const hub::LocationRun run = hub::plan_location(config, reference, location);
      hub::write_run_folder(definition, run);
      out.jobs.push_back({location.name, run.folder});
    }
    return out;
  }();
  return p;
}

int run_location(const hub::Job& job) {
  forecast::RunOptions options;
  options.folder_path = job.folder;
  options.data_folder_path = prepared().store;
  return forecast::run_pipeline(options);
}

void run(benchmark::State& state, const std::vector<hub::Job>& jobs) {
  std::ostringstream progress;
  for (auto _ : state) {
    // The limit on parallel jobs equals the number of jobs, so none waits for a slot.
    const auto outcomes = hub::run_jobs(
        jobs, static_cast<int>(jobs.size()), [&](std::size_t i) { return run_location(jobs[i]); }, progress);
    for (const auto& outcome : outcomes) {
      // A failed location marks the benchmark as an error, so the time of a broken run is not
      // reported as a result.
      if (outcome.status != 0) state.SkipWithError(outcome.error.c_str());
    }
  }
}

void BM_OneLocation(benchmark::State& state) {
  const hub::Job& job = prepared().jobs.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(job.label);
  run(state, {job});
}

void BM_FiveLocationsSideBySide(benchmark::State& state) { run(state, prepared().jobs); }

// DenseRange includes both ends, giving job indices 0 to 4. Wall-clock time is used because the
// work happens in child processes, which the benchmark thread's own CPU time would miss.
BENCHMARK(BM_OneLocation)->DenseRange(0, 4)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FiveLocationsSideBySide)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
