// A truth file with many columns the run does not read (a wide export from a spreadsheet or a
// data portal): the cost of importing it once, and of the distance evaluation the sampler pays
// once per simulation against the imported table. Neither should grow faster than the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "calibration/simulation_output.hpp"
#include "core/datetime.hpp"
#include "core/tree.hpp"
#include "definition/distance.hpp"
#include "definition/parser.hpp"
#include "platform/yaml_reader.hpp"

namespace {

constexpr int kWeeks = 230;  // the length of the US example's truth file

// date,value then `extra` columns of text, one row per Saturday.
std::string wide_truth_file(int extra) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("bench_truth_" + std::to_string(extra) + "_" + std::to_string(::getpid()) + ".csv");
  std::ofstream out(path);
  out << "date,value";
  for (int c = 0; c < extra; ++c) out << ",note_" << c;
  out << '\n';
  const core::DateTime first = core::make_datetime(2020, 1, 4);
  for (int w = 0; w < kWeeks; ++w) {
    out << core::format_date(core::add_days(first, 7.0 * w)) << ',' << 100 + (w * 37) % 900;
    for (int c = 0; c < extra; ++c) out << ",x" << (c + w) % 10;
    out << '\n';
  }
  return path.string();
}

definition::SimulationDefinitionParser truth_parser(const std::string& file) {
  definition::SimulationDefinitionParser parser(
      platform::read_yaml_text("sim_definition:\n  calibration:\n    truth_data: {file: '" + file +
                                   "', start_date: 2023-10-07, end_date: 2023-12-30, frequency: W-SAT}\n",
                               "definition.yaml"));
  parser.parse_calibration_dates();
  parser.parse_data_frequency();
  return parser;
}

calibration::SimulationOutput simulated_weeks() {
  core::Table table;
  core::DateColumn dates;
  core::NumberColumn values;
  for (int w = -2; w < 16; ++w) {
    dates.push_back(core::add_days(core::make_datetime(2023, 10, 7), 7.0 * w));
    values.push_back(120.0 + 3 * w);
  }
  table.columns.insert_or_assign("date", dates);
  table.columns.insert_or_assign("value", values);
  return calibration::make_observation_record(table);
}

// Reading the file and putting it on the calibration grid, as the run does once.
void BM_TruthImport(benchmark::State& state) {
  const std::string file = wide_truth_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parser = truth_parser(file);
    parser.full_truth_import();
    benchmark::DoNotOptimize(parser.truth_table().num_rows());
  }
  std::filesystem::remove(file);
}

// One distance evaluation against the imported truth, as the sampler pays it per simulation.
void BM_DistanceToImportedTruth(benchmark::State& state) {
  const std::string file = wide_truth_file(static_cast<int>(state.range(0)));
  auto parser = truth_parser(file);
  parser.full_truth_import();
  std::filesystem::remove(file);
  const auto observed = calibration::make_observation_record(parser.truth_table());
  const auto simulated = simulated_weeks();
  const auto distance = definition::build_distance_function("rmse");
  for (auto _ : state) benchmark::DoNotOptimize(distance(observed, simulated));
}

BENCHMARK(BM_TruthImport)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistanceToImportedTruth)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
