// Cost of one forecast simulation of the bundled US example (the wrapper with its model and
// parameter map, as calibration calls it), to compare a whole run against
// (number of simulations) x (cost of one simulation).
#include <benchmark/benchmark.h>

#include <string>

#include "core/random.hpp"
#include "definition/parser.hpp"
#include "definition/run_settings.hpp"
#include "forecast/forecast_stage.hpp"
#include "forecast/pipeline.hpp"
#include "forecast/simulation_wrapper.hpp"

namespace {

struct Example {
  forecast::ForecastSimulator simulator;
  core::RunParameterMap base;
};

Example load_example(const std::string& folder) {
  forecast::RunOptions options;
  options.folder_path = folder;
  auto parser = definition::SimulationDefinitionParser::from_yaml(folder + "/definition.yaml");
  forecast::run_definition_stages(parser, options);
  const definition::RunSettings settings = definition::read_run_settings(parser);
  return {forecast::ForecastSimulator(parser.model(), forecast::parser_state(parser, settings)),
          forecast::base_parameter_map(settings)};
}

void BM_UsExampleSimulation(benchmark::State& state) {
  Example example = load_example(std::string(FORECAST_SOURCE_DIR) + "/examples/us_flu_2023");
  core::RunParameterMap map = example.base;
  map.insert_or_assign("R0", 1.9);
  map.insert_or_assign("ph", 0.006);
  map.insert_or_assign("I", 0.03);
  // One seeded generator, as a calibration worker has: an unseeded call would read the system's
  // entropy every time, which is not part of a simulation's cost and only adds noise.
  core::Rng rng(20231014);
  for (auto _ : state) {
    auto out = example.simulator(map, rng);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UsExampleSimulation)->Unit(benchmark::kMicrosecond);

}  // namespace
