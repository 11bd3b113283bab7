// The diagnostics row each generation leaves in the record: the same counts as its progress
// lines, the tolerance it accepted against, the effective sample size of its weights and its time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "calibration/abc_sampler.hpp"
#include "calibration/sampler_fixtures.hpp"
#include "core/errors.hpp"

namespace calibration {
namespace {

using testing::CaptureCout;
using testing::Script;
using testing::scripted_sampler;

constexpr double kInf = std::numeric_limits<double>::infinity();

GenerationDiagnostics row(int generation, double tolerance, std::int64_t accepted, std::int64_t simulations, double ess,
                          double seconds) {
  GenerationDiagnostics d;
  d.generation = generation;
  d.tolerance = tolerance;
  d.accepted = accepted;
  d.simulations = simulations;
  d.effective_sample_size = ess;
  d.seconds = seconds;
  return d;
}

TEST(GenerationDiagnostics, EveryStrategyLeavesOneRowPerGeneration) {
  const struct Case {
    const char* name;
    std::vector<double> distances;
    std::function<CalibrationResults(ABCSampler&)> run;
    std::vector<GenerationDiagnostics> expected;
  } cases[] = {
      // accepted 3 of 5 at epsilon 0.5; equal weights: the sample size is the count
      {"rejection",
       {0, 1, 0, 1, 0},
       [](ABCSampler& s) {
         return s.run_rejection({{"epsilon", 0.5}, {"num_particles", std::int64_t{3}}});
       },
       {row(1, 0.5, 3, 5, 3.0, 10.0)}},
      // stopped by its budget with nothing accepted: no particles, a sample size of 0
      {"rejection, nothing accepted",
       {1.0},
       [](ABCSampler& s) {
         return s.run_rejection({{"epsilon", 1e-05}, {"total_simulations_budget", std::int64_t{2}}});
       },
       {row(1, 1e-05, 0, 3, 0.0, 6.0)}},
      // the tolerance of top fraction is its distance threshold
      {"top fraction",
       {5, 3, 1, 4, 2},
       [](ABCSampler& s) {
         return s.run_top_fraction({{"top_fraction", 0.4}, {"Nsim", std::int64_t{5}}});
       },
       {row(1, 2.6, 2, 5, 2.0, 10.0)}},
      // generation 2 rejects the 3 against its tolerance 2 (the median of 1 and 3)
      {"smc",
       {1, 3, 3, 0.5},
       [](ABCSampler& s) {
         return s.run_smc({{"num_particles", std::int64_t{2}}, {"num_generations", std::int64_t{2}}});
       },
       {row(1, kInf, 2, 2, 2.0, 4.0), row(2, 2.0, 2, 3, 0.0, 6.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.distances, 2.0};
    ABCSampler sampler = scripted_sampler(script);
    CaptureCout quiet;
    const CalibrationResults record = c.run(sampler);
    ASSERT_EQ(record.diagnostics.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      GenerationDiagnostics expected = c.expected[i];
      const GenerationDiagnostics& got = record.diagnostics[i];
      // the weights of a later ABC-SMC generation come from the kernels: take the record's own
      if (expected.effective_sample_size == 0.0 && expected.accepted > 0) {
        const std::vector<double> w = *record.get_weights(static_cast<int>(i));
        expected.effective_sample_size = 1.0 / std::inner_product(w.begin(), w.end(), w.begin(), 0.0);
        EXPECT_GT(got.effective_sample_size, 1.0);
        EXPECT_LE(got.effective_sample_size, 2.0 + 1e-12);
      }
      EXPECT_EQ(got.generation, expected.generation);
      EXPECT_EQ(got.worker, 0);
      EXPECT_DOUBLE_EQ(got.tolerance, expected.tolerance);
      EXPECT_EQ(got.accepted, expected.accepted);
      EXPECT_EQ(got.simulations, expected.simulations);
      EXPECT_EQ(got.discarded, 0);
      EXPECT_NEAR(got.effective_sample_size, expected.effective_sample_size, 1e-12);
      EXPECT_DOUBLE_EQ(got.seconds, expected.seconds);
    }
  }
}

TEST(GenerationDiagnostics, RowsStopWithTheGenerationThatMetALimit) {
  // the minimum epsilon is met by generation 2's tolerance: no third row
  Script script{{1, 3, 0.5, 0.5}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout quiet;
  const auto record = sampler.run_smc(
      {{"num_particles", std::int64_t{2}}, {"num_generations", std::int64_t{5}}, {"minimum_epsilon", 2.5}});
  ASSERT_EQ(record.diagnostics.size(), 2u);
  EXPECT_EQ(record.diagnostics.back().generation, 2);
  EXPECT_EQ(record.posterior_distributions.keys(), (std::vector<int>{0, 1}));
}

TEST(GenerationDiagnostics, RateAndSampleSizeFromCountsAndWeights) {
  const struct {
    std::int64_t simulations;
    std::vector<double> weights;
    double rate;
    double ess;
  } cases[] = {
      {4, {0.25, 0.25, 0.25, 0.25}, 1.0, 4.0},
      {8, {1.0, 1.0, 2.0}, 0.375, 16.0 / 6.0},  // weights not yet normalised: the same as once they are
      {10, {0.5, 0.5}, 0.2, 2.0},
      {5, {}, 0.0, 0.0},
      {0, {}, 0.0, 0.0},  // no simulation at all reads as a rate of 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simulations);
    const GenerationDiagnostics d = diagnose_generation(3, 0.7, c.simulations, c.weights, 1.5);
    EXPECT_EQ(d.generation, 3);
    EXPECT_EQ(d.accepted, static_cast<std::int64_t>(c.weights.size()));
    EXPECT_DOUBLE_EQ(d.acceptance_rate(), c.rate);
    EXPECT_NEAR(d.effective_sample_size, c.ess, 1e-12);
    EXPECT_DOUBLE_EQ(d.seconds, 1.5);
  }
}

// A calibration or projection that fails part-way has counted the simulations it made: the run's
// record says how much work was done.
TEST(SimulationTally, CountsTheSimulationsMadeBeforeAFailure) {
  const struct {
    const char* strategy;
    Options options;
  } cases[] = {
      {"rejection", {{"num_particles", std::int64_t{50}}, {"epsilon", 0.5}, {"verbose", false}}},
      {"top_fraction", {{"Nsim", std::int64_t{50}}, {"top_fraction", 0.2}, {"verbose", false}}},
      {"smc", {{"num_particles", std::int64_t{5}}, {"num_generations", std::int64_t{3}}, {"verbose", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    int calls = 0;
    ABCSampler sampler(
        [&calls](core::RunParameterMap, core::Rng& gen) {
          if (++calls == 12) throw core::RuntimeError("the model broke");
          SimulationOutput out;
          out.insert_or_assign("d", core::Series{core::uniform01(gen)});
          return out;
        },
        {{"a", Prior::uniform(0, 1)}}, {}, core::Series{0.0}, testing::scripted_distance);
    sampler.set_seed(3);
    EXPECT_THROW(sampler.calibrate(c.strategy, c.options), core::RuntimeError);
    EXPECT_EQ(sampler.tally.counted, 11);
  }

  // projections: 7 made before the eighth failed
  Script script({0.1});
  ABCSampler sampler = scripted_sampler(script);
  sampler.set_seed(3);
  sampler.calibrate("rejection", {{"num_particles", std::int64_t{5}}, {"epsilon", 1.0}, {"verbose", false}});
  int projections = 0;
  sampler.simulation_function = [&projections](core::RunParameterMap, core::Rng&) {
    if (++projections == 8) throw core::RuntimeError("the model broke");
    SimulationOutput out;
    out.insert_or_assign("d", core::Series{0.1});
    return out;
  };
  EXPECT_THROW(sampler.run_projections({}, 20), core::RuntimeError);
  EXPECT_EQ(sampler.tally.projected, 7);
}

}  // namespace
}  // namespace calibration
