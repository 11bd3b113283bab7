// The ABC-SMC sampler's own cost beside its simulations: one later generation of 1000
// particles with 3 parameters, a simulation that costs about 100 microseconds and an RMSE
// distance. The counter overhead_pct is the share of the generation's wall time spent outside
// the simulation and distance calls (weights, proposals, prior checks, bookkeeping).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "calibration/abc_sampler.hpp"
#include "calibration/metrics.hpp"
#include "core/quantile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the simulation and distance callbacks, which add to it, and run_generation, which
// resets and reads it. inside_seconds covers both kinds of call, while calls counts simulations
// only.
struct Timed {
  double inside_seconds = 0.0;
  std::int64_t calls = 0;
};

// A quadratic curve with noise over 20 steps; the call spins until `cost` has passed, like a
// simulation of that cost.
calibration::SimulationOutput curve(double a, double b, double c, core::Rng& noise) {
  core::Series y(20);
  // With a = 1, b = 0.5 and c = -0.02, the value at t = 10 is 1 + 5 - 2 = 4 before the noise.
  for (int t = 0; t < 20; ++t) y[t] = a + b * t + c * t * t + core::normal(noise, 0.0, 0.5);
  calibration::SimulationOutput out;
  out.insert_or_assign("data", std::move(y));
  return out;
}

// The callbacks outlive this function inside the sampler, so they hold timed and noise by shared
// pointer; copies of a callback still add to the same counters.
calibration::ABCSampler make_sampler(std::shared_ptr<Timed> timed, std::chrono::nanoseconds cost) {
  // The simulation draws from this generator and ignores the one passed to it, so its noise uses
  // up none of the sampler's random numbers. The fixed seeds keep the draws the same from run to
  // run.
  auto noise = std::make_shared<core::Rng>(7);
  auto simulate = [timed, noise, cost](core::RunParameterMap map, core::Rng&) {
    const auto start = Clock::now();
    auto out =
        curve(std::get<double>(map.at("a")), std::get<double>(map.at("b")), std::get<double>(map.at("c")), *noise);
    // Spins instead of sleeping, because a sleep can overshoot a cost this short by a wide margin.
    // With a cost of 0 the loop ends at once.
    while (Clock::now() - start < cost) {
    }
    // The clock is read again after the spin, so any overshoot counts as simulation time and not
    // as overhead.
    timed->inside_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++timed->calls;
    return out;
  };
  auto distance = [timed](const calibration::SimulationOutput& o, const calibration::SimulationOutput& s) {
    const auto start = Clock::now();
    const double d = calibration::rmse(o, s);
    timed->inside_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return d;
  };
  core::Rng truth_noise(1);
  // The observed curve comes from parameter values that lie inside the priors below, so a close
  // fit is within reach.
  auto observed = std::get<core::Series>(curve(1.0, 0.5, -0.02, truth_noise).at("data"));
  calibration::PriorMap priors{{"a", calibration::Prior::uniform(-2, 6)},
                               {"b", calibration::Prior::uniform(-1, 2)},
                               {"c", calibration::Prior::uniform(-0.1, 0.2)}};
  core::RunParameterMap base{{"dt", 1.0}, {"label", std::string("bench")}};
  calibration::ABCSampler sampler(simulate, priors, base, observed, distance);
  sampler.set_rng(core::Rng(3));
  return sampler;
}

void run_generation(benchmark::State& state, std::chrono::nanoseconds cost) {
  auto timed = std::make_shared<Timed>();
  calibration::ABCSampler sampler = make_sampler(timed, cost);
  const std::int64_t n = 1000;
  // A previous generation two steps in, so the tolerance is already demanding.
  calibration::Generation previous = sampler._initialize_particles(n, std::numeric_limits<double>::infinity());
  calibration::PerturbationMap kernels;
  for (const auto& name : sampler.param_names) {
    kernels.insert_or_assign(name, std::make_shared<calibration::DefaultPerturbationContinuous>(name));
  }
  // Makes one generation from g: the kernels are first fitted to g's particles and weights, then
  // the median of g's distances becomes the tolerance.
  auto advance = [&](const calibration::Generation& g) {
    for (auto& [name, kernel] : kernels) kernel->update(g.particles, g.weights, sampler.param_names);
    const double epsilon = core::quantile_propagate_nan(g.distances, 0.5);
    return sampler._run_smc_generation(g.particles, g.weights, epsilon, n, kernels);
  };
  previous = advance(previous);
  // The kernels were last fitted inside advance to the generation before this one. They are fitted
  // again once, outside the loop, since each timed iteration starts from the same previous
  // generation.
  for (auto& [name, kernel] : kernels) kernel->update(previous.particles, previous.weights, sampler.param_names);
  const double epsilon = core::quantile_propagate_nan(previous.distances, 0.5);

  double total_seconds = 0.0;
  double inside_seconds = 0.0;
  std::int64_t simulations = 0;
  for (auto _ : state) {
    // Clears what the setup or the iteration before has added, so the sums below hold only this
    // generation's calls.
    timed->inside_seconds = 0.0;
    timed->calls = 0;
    const auto start = Clock::now();
    auto next = sampler._run_smc_generation(previous.particles, previous.weights, epsilon, n, kernels);
    total_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    inside_seconds += timed->inside_seconds;
    simulations += timed->calls;
    benchmark::DoNotOptimize(next);
  }
  const double iterations = static_cast<double>(state.iterations());
  // For example, 0.60 s in total with 0.50 s inside the callbacks gives 100 * 0.10 / 0.60, about
  // 16.7 %.
  state.counters["overhead_pct"] = 100.0 * (total_seconds - inside_seconds) / total_seconds;
  // Divides by the particles asked for, not by the simulations run: 0.10 s of overhead over 5
  // iterations of 1000 particles is 20 microseconds each.
  state.counters["overhead_us_per_particle"] = 1e6 * (total_seconds - inside_seconds) / (iterations * n);
  state.counters["simulations"] = static_cast<double>(simulations) / iterations;
}

void BM_SmcGeneration100us(benchmark::State& state) { run_generation(state, std::chrono::microseconds(100)); }
// With no simulation cost to hide behind, overhead_us_per_particle is the figure to read here; the
// percentage is high by design.
void BM_SmcGenerationFreeSimulation(benchmark::State& state) { run_generation(state, std::chrono::nanoseconds(0)); }

// The iteration count is fixed rather than left to the library: 1000 simulations of 100
// microseconds already take 0.1 s a generation.
BENCHMARK(BM_SmcGeneration100us)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SmcGenerationFreeSimulation)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
