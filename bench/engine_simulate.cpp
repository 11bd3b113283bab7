// One forecast-sized simulation against its floor: the binomial draws that the same run makes,
// replayed in the same lockstep rounds with the same generator and nothing else; against the
// reference floor, the same (n, p) drawn one by one with the sampler the engine used before its
// tuned acceptance step and its lockstep rounds; and against the same (n, p) drawn one by one with
// today's scalar sampler. Also how a run grows with the number of groups and of steps.
//
//   bench_engine_simulate --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/binomial.hpp"
#include "core/binomial_lanes.hpp"
#include "core/random.hpp"
#include "definition/model.hpp"
#include "model/epimodel.hpp"
#include "model/rate_functions.hpp"
#include "model/simulation.hpp"
#include "model/workspace.hpp"
#include "reference_binomial.hpp"

// Every allocation of the process is counted, so that a benchmark can show that the step loop
// allocates nothing: its count must not grow with the number of steps.
namespace {
std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that the operator new above is the one whose memory these free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using model::EpiModel;

constexpr std::uint64_t kSeed = 20240917;
constexpr double kTotalPeople = 10'000'000.0;

// Group sizes of roughly an age pyramid (0-4, 5-19, 20-49, 50-64, 65+) scaled to 10 million; with
// more groups every age band is split evenly.
std::vector<double> group_sizes(std::size_t groups) {
  const double shares[5] = {0.05, 0.16, 0.40, 0.20, 0.19};
  std::vector<double> sizes(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t band = g * 5 / groups;
    const std::size_t in_band = (band + 1) * groups / 5 - band * groups / 5;
    sizes[g] = std::floor(kTotalPeople * shares[band] / static_cast<double>(in_band));
  }
  return sizes;
}

// A dense matrix with most contacts near the diagonal, as age-mixing matrices have.
core::Array2D contact_matrix(std::size_t groups) {
  core::Array2D m(groups, groups);
  for (std::size_t i = 0; i < groups; ++i) {
    for (std::size_t j = 0; j < groups; ++j) {
      const double distance = std::fabs(static_cast<double>(i) - static_cast<double>(j)) * 5.0 / groups;
      m(i, j) = (10.0 / groups) * (0.3 + 2.0 * std::exp(-distance));
    }
  }
  return m;
}

population::Population make_population(std::size_t groups) {
  population::Population pop("bench");
  pop.add_contact_matrix(contact_matrix(groups), "all");
  pop.add_population(group_sizes(groups), std::nullopt, true);
  return pop;
}

// A by-group parameter as the forecast wrapper gives it: a 1 x G row.
core::Array2D by_group(std::size_t groups, double low, double high) {
  core::Array2D row(1, groups);
  for (std::size_t g = 0; g < groups; ++g) row(0, g) = low + (high - low) * static_cast<double>(g) / (groups - 1.0);
  return row;
}

// beta as a seasonal series over the dates, as the forecast wrapper builds it.
core::Series seasonal_beta(std::size_t dates, double beta0) {
  core::Series beta(dates);
  for (std::size_t k = 0; k < dates; ++k) beta[k] = beta0 * (0.85 + 0.15 * std::cos(6.283185307 * k / 365.0));
  return beta;
}

// The forecast's own models, with the parameters the wrapper would give them.
EpiModel make_model(bool vseiarh, std::size_t groups) {
  EpiModel m = vseiarh ? definition::build_vseiarh_model("vseiarh") : definition::build_seirh_model("seirh");
  m.add_parameter(core::ParameterMap{{"latent_period", 2.5}, {"infectious_period", 3.5}, {"pa", 0.35}, {"ra", 0.6}});
  m.set_population(make_population(groups));
  return m;
}

model::SimulateOptions forecast_options(std::size_t groups, int days, core::Rng& rng) {
  model::SimulateOptions options;
  options.start_date = std::string("2023-10-04");
  options.end_date = core::add_days(core::make_datetime(2023, 10, 4), days - 1);
  options.resample_frequency = std::string("W-SAT");
  options.rng = &rng;
  options.parameters.insert_or_assign("beta", seasonal_beta(static_cast<std::size_t>(days), 0.055));
  options.parameters.insert_or_assign("ph", by_group(groups, 0.002, 0.06));
  options.parameters.insert_or_assign("R0", 1.6);  // carried along as the wrapper does, unused by the rates
  return options;
}

// A benchmark's run from its arguments {model (0 seirh, 1 vseiarh), groups, days}: the model, the
// generator (seeded with kSeed) and the forecast-shaped options, which point at that generator.
struct BenchRun {
  std::size_t groups;
  int days;
  EpiModel model;
  core::Rng rng{kSeed};
  model::SimulateOptions options;
  model::Workspace workspace;  // kept from one run to the next, as the forecast's simulator keeps its own

  explicit BenchRun(const benchmark::State& state)
      : groups(static_cast<std::size_t>(state.range(1))),
        days(static_cast<int>(state.range(2))),
        model(make_model(state.range(0) != 0, groups)),
        options(forecast_options(groups, days, rng)) {}
  BenchRun(const BenchRun&) = delete;
  BenchRun& operator=(const BenchRun&) = delete;
};

// The conditional binomial draws of one run, in the rounds in which the engine draws them in
// lockstep: n[i], p[i] and what the run drew, x[i]; round k is [round_ends[k - 1], round_ends[k]).
struct Draws {
  std::vector<std::int64_t> n;
  std::vector<double> p;
  std::vector<std::int64_t> x;
  std::vector<std::size_t> round_ends;
  std::size_t size() const { return n.size(); }
};

// The run's draws again, round by round, with the lanes sampler: what the run drew.
std::int64_t draw_rounds(const Draws& draws, core::Rng& rng, std::vector<std::int64_t>& out) {
  std::size_t begin = 0;
  for (std::size_t end : draws.round_ends) {
    core::binomial_lanes(rng, draws.n.data() + begin, draws.p.data() + begin, out.data() + begin, end - begin);
    begin = end;
  }
  return out.empty() ? 0 : out.back();
}

// The same (n, p) drawn one by one with a scalar sampler.
template <typename Sampler>
std::int64_t draw_one_by_one(const Draws& draws, core::Rng& rng, Sampler&& sampler) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < draws.size(); ++i) sum += sampler(rng, draws.n[i], draws.p[i]);
  return sum;
}

// The conditional binomial draws of one run in the order the engine makes them, rebuilt from the
// run's rates and counts with the same arithmetic as the multinomial step.
Draws record_draws(EpiModel& m, const model::SimulateOptions& base, std::size_t groups) {
  core::Rng rng(kSeed);
  model::SimulateOptions options = base;
  options.rng = &rng;
  options.resample_frequency = std::nullopt;
  model::simulate(m, options);  // leaves the run's definitions and contact layers on the model

  const auto dates = model::compute_simulation_dates(options.start_date, options.end_date, std::nullopt, 1.0);
  const std::size_t T = dates.size();
  const core::Array2D state0 = model::apply_initial_conditions(m, m.create_default_initial_conditions());
  std::vector<const model::LayerMap*> layers;
  for (std::size_t i = 0; i < m.Cs.size(); ++i) layers.push_back(&m.Cs.at(i));
  core::Rng run_rng(kSeed);
  const model::SimulationCounts counts =
      model::stochastic_simulation(T, layers, m, *m.definitions, state0, 1.0, false, &run_rng);

  model::RunData run;
  run.parameters = m.definitions.get();
  run.comp_indices = &m.compartments_idx;
  run.pop_sizes = &m.population.Nk;
  run.n_steps = T;
  const std::size_t C = m.compartments.size();
  run.n_compartments = C;
  run.n_groups = groups;
  model::StepData step;
  step.run = &run;

  struct Out {
    std::size_t target;
    model::PreparedRate rate;
  };
  std::vector<std::pair<std::size_t, std::vector<Out>>> sources;
  for (const std::string& name : m.compartments) {
    std::vector<Out> outs;
    for (const model::Transition& tr : m.transitions.at(name)) {
      outs.push_back(
          {m.compartments_idx.at(tr.target), model::prepare_rate(m.transition_functions.at(tr.kind), tr.params, run)});
    }
    if (!outs.empty()) sources.emplace_back(m.compartments_idx.at(name), std::move(outs));
  }

  // One source and group of a step: its trials left and each target's row and conditional probability.
  struct Chain {
    std::size_t row, group;
    std::int64_t remaining;
    std::vector<std::pair<std::size_t, double>> targets;
  };
  Draws draws;
  std::vector<double> rates(groups);
  for (std::size_t t = 0; t < T; ++t) {
    const double* state = t == 0 ? state0.data.data() : counts.states.data() + (t - 1) * C * groups;
    step.t = t;
    step.contact_matrix = layers[t];
    step.overall = layers[t]->get("overall");
    step.pop = state;
    std::vector<Chain> chains;
    for (const auto& [row, outs] : sources) {
      std::vector<double> table(C * groups, 0.0);
      for (const Out& o : outs) {
        o.rate(step, rates.data());
        for (std::size_t g = 0; g < groups; ++g) table[g * C + o.target] += rates[g];
      }
      std::vector<std::size_t> targets;
      for (const Out& o : outs) targets.push_back(o.target);
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      for (std::size_t g = 0; g < groups; ++g) {
        const double n = state[row * groups + g];
        if (!(n > 0.0)) continue;
        double total = 0.0;
        for (std::size_t k : targets) total += table[g * C + k];
        if (total <= 0.0) continue;
        const double leave = -std::expm1(-total);
        const double scale = leave / total;
        Chain chain{row, g, static_cast<std::int64_t>(n), {}};
        double mass = 1.0;
        for (std::size_t k : targets) {
          const double q = table[g * C + k] * scale;
          chain.targets.emplace_back(k, mass > q ? (mass == 1.0 ? q : q / mass) : 1.0);
          mass -= q;
        }
        chains.push_back(std::move(chain));
      }
    }
    for (std::size_t r = 0;; ++r) {
      bool any = false;
      for (Chain& chain : chains) {
        if (r >= chain.targets.size()) continue;
        any = true;
        const auto [k, p] = chain.targets[r];
        if (chain.remaining == 0 || p == 0.0) continue;
        const std::string name = m.compartments[chain.row] + "_to_" + m.compartments[k];
        const auto x = static_cast<std::int64_t>(counts.moved(t, m.transitions_idx.at(name), chain.group));
        draws.n.push_back(chain.remaining);
        draws.p.push_back(p);
        draws.x.push_back(x);
        chain.remaining -= x;
      }
      if (!any) break;
      draws.round_ends.push_back(draws.size());
    }
  }
  // The floor is only meaningful if it is exactly the run's draws: replaying them on the run's
  // seed must give back every count and leave the generator where the run left it.
  core::Rng replay(kSeed);
  std::vector<std::int64_t> out(draws.size());
  draw_rounds(draws, replay, out);
  if (out != draws.x || replay.state() != run_rng.state()) {
    std::fprintf(stderr, "the recorded draws do not reproduce the run\n");
    std::abort();
  }
  return draws;
}

void BM_Simulate(benchmark::State& state) {
  BenchRun run(state);
  auto& [groups, days, m, rng, options, workspace] = run;
  double admissions = 0.0;
  for (auto _ : state) {
    rng.reseed(kSeed);  // the same realisation every time, the one the floor replays
    model::Trajectory trajectory = model::simulate(m, workspace, options);
    admissions += trajectory.transitions.at("I_to_H_total").back();
    benchmark::DoNotOptimize(admissions);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["steps"] = days;
}

// The same run with nobody infected: no draw at all, so what is left is the cost of a run around
// its draws (dates, contact layers, parameter arrays, rate expressions, the step loop's
// bookkeeping, the series and their resampling).
void BM_SimulateWithoutDraws(benchmark::State& state) {
  BenchRun run(state);
  auto& [groups, days, m, rng, options, workspace] = run;
  options.initial_conditions_dict = model::InitialConditions{{"S", m.population.Nk}};
  for (auto _ : state) {
    model::Trajectory trajectory = model::simulate(m, workspace, options);
    benchmark::DoNotOptimize(trajectory.dates.data());
  }
}

// The build the figures come from: portable (the default) or for this machine's processor.
[[maybe_unused]] const bool kBuildNamed = [] {
#ifdef FORECAST_HOST_BUILD
  benchmark::AddCustomContext("build", "host (-march=native)");
#else
  benchmark::AddCustomContext("build", "portable");
#endif
  return true;
}();

void BM_Floor(benchmark::State& state) {
  BenchRun run(state);
  auto& [groups, days, m, rng, options, workspace] = run;
  const Draws draws = record_draws(m, options, groups);
  std::vector<std::int64_t> out(draws.size());
  std::int64_t sum = 0;
  for (auto _ : state) {
    rng.reseed(kSeed);
    sum += draw_rounds(draws, rng, out);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["draws"] = static_cast<double>(draws.size());
}

// Allocations of stochastic_simulation alone for a run of `days` steps, from the same state and
// definitions: the counter "allocations" must be the same for every number of steps.
void BM_StepLoopAllocations(benchmark::State& state) {
  BenchRun run(state);
  auto& [groups, days, m, rng, options, workspace] = run;
  options.resample_frequency = std::nullopt;
  model::simulate(m, options);
  const auto T = static_cast<std::size_t>(days);
  const core::Array2D state0 = model::apply_initial_conditions(m, m.create_default_initial_conditions());
  std::vector<const model::LayerMap*> layers;
  for (std::size_t i = 0; i < m.Cs.size(); ++i) layers.push_back(&m.Cs.at(i));
  std::size_t allocations = 0;
  for (auto _ : state) {
    rng.reseed(kSeed);
    const std::size_t before = g_allocations;
    model::SimulationCounts counts =
        model::stochastic_simulation(T, layers, m, *m.definitions, state0, 1.0, false, &rng);
    allocations = g_allocations - before;
    benchmark::DoNotOptimize(counts.states.data());
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}

// Simulation and floor timed back to back in every iteration, so that the load of a shared machine
// weighs on both alike; the counters give the median of each and the ratio of the medians.
// `output_series` as simulate takes it: absent, every series.
void simulate_over_floor(benchmark::State& state, const std::optional<std::vector<std::string>>& output_series,
                         bool initial_state_given = false) {
  BenchRun run(state);
  auto& [groups, days, m, rng, options, workspace] = run;
  const Draws draws = record_draws(m, options, groups);
  std::vector<std::int64_t> out(draws.size());
  options.output_series = output_series;
  if (initial_state_given) options.initial_conditions_dict = m.create_default_initial_conditions();
  std::vector<double> simulation_us, floor_us, reference_us, scalar_us;
  std::int64_t sum = 0;
  std::size_t allocations = 0;  // of one run, output included
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    rng.reseed(kSeed);
    const std::size_t before = g_allocations;
    const auto t0 = Clock::now();
    model::Trajectory trajectory = model::simulate(m, workspace, options);
    const auto t1 = Clock::now();
    allocations = g_allocations - before;
    rng.reseed(kSeed);
    sum += draw_rounds(draws, rng, out);
    const auto t2 = Clock::now();
    rng.reseed(kSeed);
    sum += draw_one_by_one(draws, rng, reference_binomial::binomial);
    const auto t3 = Clock::now();
    rng.reseed(kSeed);
    sum += draw_one_by_one(draws, rng, core::binomial);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(trajectory.dates.data());
    benchmark::DoNotOptimize(sum);
    simulation_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    reference_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    scalar_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Each iteration's own ratio as well: a run and its floor timed a few microseconds apart see the
  // same load, so the median of these moves less with the machine than the ratio of the medians.
  std::vector<double> paired(simulation_us.size()), to_reference(simulation_us.size());
  for (std::size_t i = 0; i < paired.size(); ++i) {
    paired[i] = simulation_us[i] / floor_us[i];
    to_reference[i] = simulation_us[i] / reference_us[i];
  }
  state.counters["simulation_us"] = median(simulation_us);
  state.counters["floor_us"] = median(floor_us);
  state.counters["ratio"] = median(simulation_us) / median(floor_us);
  state.counters["paired_ratio"] = median(paired);
  // the whole run against its draws under the reference sampler
  state.counters["reference_floor_us"] = median(reference_us);
  state.counters["paired_ratio_to_reference"] = median(to_reference);
  // the same draws one by one with today's scalar sampler: what the lockstep rounds save
  state.counters["scalar_floor_us"] = median(scalar_us);
  state.counters["draws"] = static_cast<double>(draws.size());
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_SimulateOverFloor(benchmark::State& state) { simulate_over_floor(state, std::nullopt); }

// As the forecast runs it: only the weekly admissions are read, and the initial state is given
// (the forecast wrapper works it out from each draw's parameters before it calls simulate).
void BM_SimulateOverFloor_Admissions(benchmark::State& state) {
  simulate_over_floor(state, std::vector<std::string>{"I_to_H_total"}, true);
}

// {model (0 seirh, 1 vseiarh), groups, days}
void forecast_sized(benchmark::internal::Benchmark* b) {
  b->ArgNames({"vseiarh", "groups", "days"});
  b->Args({0, 5, 200})->Args({1, 5, 200});
}

void growth(benchmark::internal::Benchmark* b) {
  b->ArgNames({"vseiarh", "groups", "days"});
  for (int groups : {20, 85}) b->Args({0, groups, 200});
  for (int days : {100, 400, 800}) b->Args({0, 5, days});
}

BENCHMARK(BM_Simulate)->Apply(forecast_sized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Apply(forecast_sized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulateWithoutDraws)->Apply(forecast_sized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulateOverFloor)->Apply(forecast_sized)->Apply(growth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulateOverFloor_Admissions)->Apply(forecast_sized)->Apply(growth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepLoopAllocations)
    ->ArgNames({"vseiarh", "groups", "days"})
    ->Args({1, 5, 50})
    ->Args({1, 5, 200})
    ->Args({1, 5, 800})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Simulate)->Apply(growth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Apply(growth)->Unit(benchmark::kMicrosecond);

}  // namespace
