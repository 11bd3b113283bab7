// Cost of one checkpoint, written whole at each progress point of a run that leaves its record: an
// ABC-SMC checkpoint after generation g of 2000 particles over 6 parameters (the generations so far,
// no simulated outputs), and a top-fraction one of 10 000 simulations (every candidate's values and
// distance). Encoding alone, and encoding plus the atomic write into a folder (temporary file,
// rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "calibration/abc_sampler.hpp"
#include "core/random.hpp"
#include "forecast/checkpoint.hpp"

namespace {

constexpr std::size_t kParticles = 2000;
const std::vector<std::string> kNames = {"R0", "ph", "ihr", "delay", "seed_share", "start_date_flexibility"};

forecast::CalibrationCheckpoint smc_checkpoint(int generations) {
  core::Rng rng(7);
  forecast::CalibrationCheckpoint c;
  c.seed = 42;
  c.inputs.insert_or_assign("definition", std::string(64, 'a'));
  c.inputs.insert_or_assign("truth_data", std::string(64, 'b'));
  c.progress.generations_done = generations;
  c.progress.rng_state = rng.state();
  c.progress.record.calibration_strategy = "smc";
  for (int g = 0; g < generations; ++g) {
    core::Array2D particles(kParticles, kNames.size());
    for (double& v : particles.data) v = core::uniform01(rng);
    std::vector<double> weights(kParticles, 1.0 / kParticles), distances(kParticles);
    for (double& d : distances) d = core::uniform01(rng);
    c.progress.record.posterior_distributions.insert_or_assign(g, calibration::particles_table(particles, kNames));
    c.progress.record.weights.insert_or_assign(g, weights);
    c.progress.record.distances.insert_or_assign(g, distances);
    c.progress.record.diagnostics.push_back(calibration::diagnose_generation(g + 1, 1.0, 9000, weights, 2.0));
  }
  return c;
}

forecast::CalibrationCheckpoint top_fraction_checkpoint(std::int64_t simulations) {
  core::Rng rng(8);
  forecast::CalibrationCheckpoint c;
  c.seed = 42;
  c.strategy = "top_fraction";
  c.pass.strategy = "top_fraction";
  c.pass.simulations = simulations;
  for (std::int64_t i = 0; i < simulations; ++i) {
    for (std::size_t p = 0; p < kNames.size(); ++p) c.pass.values.push_back(core::uniform01(rng));
    c.pass.distances.push_back(core::uniform01(rng));
    c.pass.indices.push_back(i);
  }
  return c;
}

void BM_EncodeSmcCheckpoint(benchmark::State& state) {
  const forecast::CalibrationCheckpoint c = smc_checkpoint(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string encoded = forecast::encode_checkpoint(c);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSmcCheckpoint)->ArgName("generations")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_EncodeTopFractionCheckpoint(benchmark::State& state) {
  const forecast::CalibrationCheckpoint c = top_fraction_checkpoint(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string encoded = forecast::encode_checkpoint(c);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTopFractionCheckpoint)->ArgName("simulations")->Arg(10'000)->Unit(benchmark::kMillisecond);

// Encoding and the atomic write into a run folder, as a run does at each progress point.
void BM_WriteSmcCheckpoint(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("bench_checkpoint." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  forecast::RunOptions options;
  options.folder_path = folder.string();
  const forecast::CalibrationCheckpoint c = smc_checkpoint(static_cast<int>(state.range(0)));
  for (auto _ : state) forecast::write_checkpoint(options, c);
  forecast::remove_checkpoint(options);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteSmcCheckpoint)->ArgName("generations")->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
