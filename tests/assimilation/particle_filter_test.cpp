#include "assimilation/particle_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "assimilation/model_span.hpp"
#include "core/errors.hpp"
#include "model/predefined_models.hpp"
#include "support/error_expectations.hpp"

namespace assimilation {
namespace {

// An SIR epidemic in one group of 100000 whose weekly infections are observed with negative
// binomial noise, and whose transmission drops by 35 % from week 7 on (a holiday, a plateau):
// the filter must follow the infected count it never sees.
struct KnownEpidemic {
  static constexpr double kBeta = 0.35;
  static constexpr double kRecovery = 1.0 / 5.0;
  static constexpr int kWeeks = 14;

  model::EpiModel model = model::create_sir(kBeta, kRecovery);
  model::Workspace workspace;

  static core::DateTime week_start(std::size_t week) {
    return core::add_days(core::make_datetime(2023, 10, 1), 7.0 * static_cast<double>(week));
  }

  SpanRun week(const model::InitialConditions& state, std::size_t week, double multiplier, core::Rng& rng) {
    model::SimulateOptions options;
    options.start_date = week_start(week);
    options.end_date = core::add_days(week_start(week), 6.0);
    options.resample_frequency = "W-SAT";
    options.rng = &rng;
    options.parameters.insert_or_assign("transmission_rate", kBeta * multiplier);
    return run_span(model, workspace, options, state, "Susceptible_to_Infected");
  }

  static model::InitialConditions start() {
    model::InitialConditions state;
    state.insert_or_assign("Susceptible", std::vector<double>{99800});
    state.insert_or_assign("Infected", std::vector<double>{200});
    state.insert_or_assign("Recovered", std::vector<double>{0});
    return state;
  }
};

model::InitialConditions as_state(const std::vector<double>& flat) {
  model::InitialConditions state;
  state.insert_or_assign("Susceptible", std::vector<double>{flat[0]});
  state.insert_or_assign("Infected", std::vector<double>{flat[1]});
  state.insert_or_assign("Recovered", std::vector<double>{flat[2]});
  return state;
}

std::vector<double> flat(const model::InitialConditions& state) {
  return {state.at("Susceptible")[0], state.at("Infected")[0], state.at("Recovered")[0]};
}

// The weighted quantile of values (weights normalised).
double weighted_quantile(std::vector<std::pair<double, double>> values_weights, double level) {
  std::sort(values_weights.begin(), values_weights.end());
  double cumulative = 0;
  for (const auto& [value, weight] : values_weights) {
    cumulative += weight;
    if (cumulative >= level) return value;
  }
  return values_weights.back().first;
}

TEST(ParticleFilter, FilteredStatesCoverTheTrueStatesAtAboutTheStatedRate) {
  // 12 epidemics x 14 weeks = 168 filtered states, each checked against its 90 % interval. The
  // weeks of one epidemic are correlated, so the count covered varies more than a binomial's:
  // over 72 epidemics (six blocks of seeds) the share covered ran from 0.86 to 0.96, mean 0.91.
  // Below 0.80 the filter is overconfident (its particles collapsed); above 0.98 it covers by
  // being vague, and the width check says the same from the other side.
  const NegativeBinomial noise(20.0);
  int covered = 0, checked = 0;
  double width_sum = 0;
  double log_multiplier_sum = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    KnownEpidemic truth;
    core::Rng truth_rng(seed);
    std::vector<double> observations;
    std::vector<double> true_infected;
    model::InitialConditions state = KnownEpidemic::start();
    for (int w = 0; w < KnownEpidemic::kWeeks; ++w) {
      const SpanRun run = truth.week(state, static_cast<std::size_t>(w), w < 7 ? 1.0 : 0.65, truth_rng);
      ASSERT_EQ(run.counts.size(), 1u);
      observations.push_back(noise.sample(truth_rng, run.counts[0]));
      state = run.end_state;
      true_infected.push_back(state.at("Infected")[0]);
    }

    KnownEpidemic filter_model;
    FilterSettings settings{noise, TransmissionWalk{0.15, 1.0}, 0.5};
    std::vector<FilterParticle> particles(500, FilterParticle{flat(KnownEpidemic::start()), 0, 0.0, {}});
    AdvanceParticle advance = [&](FilterParticle& particle, std::size_t period, core::Rng& rng) {
      const SpanRun run = filter_model.week(as_state(particle.state), period, std::exp(particle.log_multiplier), rng);
      particle.state = flat(run.end_state);
      return run.counts[0];
    };
    WatchFilter watch = [&](std::size_t period, std::span<const FilterParticle> now, std::span<const double> weights) {
      std::vector<std::pair<double, double>> infected;
      for (std::size_t i = 0; i < now.size(); ++i) infected.emplace_back(now[i].state[1], weights[i]);
      const double low = weighted_quantile(infected, 0.05), high = weighted_quantile(infected, 0.95);
      covered += low <= true_infected[period] && true_infected[period] <= high;
      width_sum += (high - low) / std::max(true_infected[period], 1.0);
      ++checked;
    };
    core::Rng rng(seed + 100);
    const FilterResult result = run_filter(particles, observations, advance, settings, rng, watch);
    EXPECT_EQ(result.particles.size(), 500u);
    EXPECT_EQ(result.effective_sizes.size(), observations.size());
    EXPECT_GT(result.resamplings, 0u);
    EXPECT_TRUE(std::isfinite(result.log_likelihood));
    std::vector<double> multipliers;
    for (const FilterParticle& p : result.particles) multipliers.push_back(p.log_multiplier);
    std::nth_element(multipliers.begin(), multipliers.begin() + 250, multipliers.end());
    log_multiplier_sum += multipliers[250];
    for (const FilterParticle& p : result.particles) ASSERT_EQ(p.counts.size(), observations.size());
  }
  ASSERT_EQ(checked, 168);
  EXPECT_GE(covered, 134);
  EXPECT_LE(covered, 165);
  // not covered by being vague: the intervals are narrower than the state (0.56-0.59 of it measured)
  EXPECT_LT(width_sum / checked, 0.7);
  // the multiplier learnt the drop to 0.65: the geometric mean of its medians after the last week
  // (0.73-0.87 measured) is well below 1
  EXPECT_LT(std::exp(log_multiplier_sum / 12), 0.92);
}

TEST(ParticleFilter, AMissingObservationOnlyAdvancesAndTheBestParticleWins) {
  // Particles that "simulate" a fixed count each: the observation 30 picks the one at 30.
  std::vector<FilterParticle> particles;
  for (double c : {10.0, 30.0, 90.0}) particles.push_back(FilterParticle{{c}, particles.size(), 0.0, {}});
  const AdvanceParticle advance = [](FilterParticle& p, std::size_t, core::Rng&) { return p.state[0]; };
  FilterSettings settings{NegativeBinomial(1000.0), TransmissionWalk{}, 0.99};
  core::Rng rng(3);
  const std::vector<double> observations = {NAN, 30.0};
  const FilterResult result = run_filter(particles, observations, advance, settings, rng);
  ASSERT_EQ(result.effective_sizes.size(), 2u);
  EXPECT_EQ(result.effective_sizes[0], 3.0);
  EXPECT_NEAR(result.effective_sizes[1], 1.0, 1e-4);
  for (const FilterParticle& p : result.particles) {
    EXPECT_EQ(p.parameter_set, 1u);
    EXPECT_EQ(p.counts, (std::vector<double>{30.0, 30.0}));
  }
  EXPECT_NEAR(result.log_likelihood, std::log(std::exp(NegativeBinomial(1000.0).log_pmf(30, 30)) / 3.0), 1e-3);
}

TEST(ParticleFilter, RefusesNoParticlesAndSaysWhenNothingExplainsAnObservation) {
  const AdvanceParticle advance = [](FilterParticle&, std::size_t, core::Rng&) { return 0.0; };
  core::Rng rng(1);
  const std::vector<double> one = {5.0};
  EXPECT_THROW_MSG(run_filter({}, one, advance, FilterSettings{}, rng), core::InvalidValueError,
                   "The particle filter needs at least one particle");
  const AdvanceParticle nan_count = [](FilterParticle&, std::size_t, core::Rng&) { return NAN; };
  EXPECT_THROW_MSG(run_filter({FilterParticle{}}, one, nan_count, FilterSettings{}, rng), core::RuntimeError,
                   "No particle of the filter can explain the observation 5 of period 1");
}

}  // namespace
}  // namespace assimilation
