// Cost of deriving one simulation's generator from the run seed and its key, against the
// entropy-seeded generator each simulation used to start from.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/random.hpp"

namespace {

void BM_DeriveSimulationStream(benchmark::State& state) {
  const std::uint64_t seed = 20231001;
  std::uint64_t index = 0;
  for (auto _ : state) {
    core::Rng rng = core::stream(seed, core::StreamPurpose::simulation, 3, index++);
    benchmark::DoNotOptimize(rng());
  }
}
BENCHMARK(BM_DeriveSimulationStream);

void BM_EntropySeededGenerator(benchmark::State& state) {
  for (auto _ : state) {
    core::Rng rng = core::Rng::from_entropy();
    benchmark::DoNotOptimize(rng());
  }
}
BENCHMARK(BM_EntropySeededGenerator)->Unit(benchmark::kMicrosecond);

}  // namespace
