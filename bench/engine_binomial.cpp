// The binomial sampler's cost per draw against the sampler it replaced (the reference floor, kept
// in reference_binomial.hpp), by class of n * min(p, 1 - p). Both samplers draw the same (n, p)
// pairs, timed back to back in every iteration so that the load of a shared machine weighs on both
// alike; `paired_ratio` is the median of the iterations' own ratios (new / reference).
//
//   bench_engine_binomial --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/binomial.hpp"
#include "core/binomial_lanes.hpp"
#include "core/random.hpp"
#include "reference_binomial.hpp"

namespace {

constexpr std::uint64_t kSeed = 20240917;
constexpr std::size_t kPairs = 4096;

struct Pair {
  std::int64_t n;
  double p;
};

// Pairs whose mean n p lies evenly (on a log scale) in [low, high), with p between 1e-7 and 0.99
// and n up to 3.3e8 (a country's population), half of them with p above 1/2.
std::vector<Pair> pairs_in_class(double low, double high) {
  core::Rng rng(kSeed + static_cast<std::uint64_t>(low));
  std::vector<Pair> pairs;
  pairs.reserve(kPairs);
  while (pairs.size() < kPairs) {
    const double mean = low * std::pow(high / low, core::uniform01(rng));
    const double small_p = std::pow(10.0, -7.0 + 6.7 * core::uniform01(rng));  // 1e-7 ... 0.5
    const double n = std::ceil(mean / small_p);
    if (n > 3.3e8) continue;
    const double p = mean / n;
    if (!(p > 0.0 && p <= 0.5)) continue;
    const bool mirrored = pairs.size() % 2 == 1;
    pairs.push_back({static_cast<std::int64_t>(n), mirrored ? 1.0 - p : p});
  }
  return pairs;
}

void draw_cost(benchmark::State& state, double low, double high) {
  const std::vector<Pair> pairs = pairs_in_class(low, high);
  core::Rng rng(kSeed);
  std::vector<double> new_ns, reference_ns;
  std::int64_t sum = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const Pair& pair : pairs) sum += core::binomial(rng, pair.n, pair.p);
    const auto t1 = Clock::now();
    for (const Pair& pair : pairs) sum += reference_binomial::binomial(rng, pair.n, pair.p);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(sum);
    new_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kPairs);
    reference_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kPairs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::vector<double> paired(new_ns.size());
  for (std::size_t i = 0; i < paired.size(); ++i) paired[i] = new_ns[i] / reference_ns[i];
  state.counters["new_ns"] = median(new_ns);
  state.counters["reference_ns"] = median(reference_ns);
  state.counters["paired_ratio"] = median(paired);
}

void BM_DrawCost(benchmark::State& state) {
  draw_cost(state, static_cast<double>(state.range(0)), static_cast<double>(state.range(1)));
}

// Means from 0.01 to 1, as the small compartments of a forecast's groups give them (a quarter of
// a forecast-sized run's draws): most of these draws are 0.
void BM_DrawCostBelowOne(benchmark::State& state) { draw_cost(state, 0.01, 1.0); }

// The same pairs drawn as lanes of a step (kStepLanes at a time, as a step of the engine draws its
// independent draws) against the same pairs drawn one by one with binomial(): `lane_ns` and
// `scalar_ns` per draw, `paired_ratio` lanes / one by one; `scalar_kernel_ns` is the lanes with the
// plain-arithmetic kernel instead of SIMD registers.
constexpr std::size_t kStepLanes = 16;

void BM_LaneCost(benchmark::State& state) {
  const double low = static_cast<double>(state.range(0));
  const double high = static_cast<double>(state.range(1));
  const std::vector<Pair> pairs = pairs_in_class(low, high);
  std::vector<std::int64_t> n(pairs.size()), out(pairs.size());
  std::vector<double> p(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    n[i] = pairs[i].n;
    p[i] = pairs[i].p;
  }
  core::Rng rng(kSeed);
  std::vector<double> lane_ns, scalar_ns, kernel_ns;
  std::int64_t sum = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < pairs.size(); i += kStepLanes)
      core::binomial_lanes(rng, n.data() + i, p.data() + i, out.data() + i, kStepLanes);
    sum += out[7];
    const auto t1 = Clock::now();
    for (const Pair& pair : pairs) sum += core::binomial(rng, pair.n, pair.p);
    const auto t2 = Clock::now();
    for (std::size_t i = 0; i < pairs.size(); i += kStepLanes)
      core::binomial_lanes(rng, n.data() + i, p.data() + i, out.data() + i, kStepLanes, core::LaneKernel::scalar);
    sum += out[5];
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(sum);
    lane_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kPairs);
    scalar_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kPairs);
    kernel_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count() / kPairs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::vector<double> paired(lane_ns.size());
  for (std::size_t i = 0; i < paired.size(); ++i) paired[i] = lane_ns[i] / scalar_ns[i];
  state.counters["lane_ns"] = median(lane_ns);
  state.counters["scalar_ns"] = median(scalar_ns);
  state.counters["scalar_kernel_ns"] = median(kernel_ns);
  state.counters["paired_ratio"] = median(paired);
}

// {low, high} of n * min(p, 1 - p): inversion below 10, the rejection branch above.
BENCHMARK(BM_DrawCost)
    ->ArgNames({"mean_from", "mean_to"})
    ->Args({1, 10})
    ->Args({10, 100})
    ->Args({100, 1000})
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Args({100000, 1000000})
    ->Args({1000000, 90000000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawCostBelowOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaneCost)
    ->ArgNames({"mean_from", "mean_to"})
    ->Args({1, 10})
    ->Args({10, 100})
    ->Args({100, 1000})
    ->Args({1000, 10000})
    ->Args({10000, 100000})
    ->Args({100000, 1000000})
    ->Args({1000000, 90000000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
