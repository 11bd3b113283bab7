// Shared generations: the candidates' own streams and the kept prefix make the record, the
// progress lines and the counts the same for any number of workers, any batch size and any order
// the batches come back in.
#include "calibration/shared_generation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/sampler_fixtures.hpp"
#include "core/errors.hpp"
#include "core/quantile.hpp"

namespace calibration {
namespace {

constexpr double kObserved = 2.0;

// y ~ N(mu, 1) on the simulation's own generator, prior N(0, 1) truncated at +-8, observed 2.
// A simulation of mu above `fail_above` raises.
ABCSampler normal_model_sampler(double fail_above = 100.0) {
  auto simulate = [fail_above](core::RunParameterMap map, core::Rng& rng) {
    const double mu = std::get<double>(map.at("mu"));
    if (mu > fail_above) throw core::RuntimeError("mu " + std::to_string(mu) + " is out of range");
    SimulationOutput out;
    out.insert_or_assign("data", core::Series{core::normal(rng, mu, 1.0)});
    return out;
  };
  auto distance = [](const SimulationOutput& observed, const SimulationOutput& simulated) {
    return std::abs(std::get<core::Series>(simulated.at("data"))[0] - std::get<core::Series>(observed.at("data"))[0]);
  };
  return ABCSampler(simulate, {{"mu", Prior::truncated_normal(-8, 8, 0, 1)}}, {}, core::Series{kObserved}, distance);
}

struct Layout {
  int workers;
  std::int64_t batch;
  std::uint64_t order;  // the order the batches come back in
};

struct Outcome {
  std::string posterior;
  std::vector<std::vector<double>> weights, distances;
  std::vector<std::string> lines;  // progress lines without the elapsed times
  std::vector<std::string> rows;   // diagnostics: generation, tolerance, accepted, simulations, ESS
  std::int64_t simulations = 0;
  std::int64_t discarded = 0;
};

Outcome run_shared(ABCSampler sampler, const std::string& strategy, const Options& options, const Layout& layout,
                   std::uint64_t seed = 2024) {
  InlineTransport transport(CandidateEvaluator(sampler, seed, strategy, options), layout.workers, layout.order);
  SharedSettings settings;
  settings.max_batch = layout.batch;
  testing::CaptureCout capture;
  const SharedCalibration shared = calibrate_shared(sampler, transport, strategy, options, settings);
  Outcome o;
  o.posterior = shared.results.get_posterior_distribution()->to_csv();
  for (const auto& [g, w] : shared.results.weights) o.weights.push_back(w);
  for (const auto& [g, d] : shared.results.distances) o.distances.push_back(d);
  o.simulations = shared.simulations;
  std::int64_t discarded = 0;
  for (const auto& d : shared.results.diagnostics) {
    o.rows.push_back(
        fmt::format("{} {} {} {} {}", d.generation, d.tolerance, d.accepted, d.simulations, d.effective_sample_size));
    discarded += d.discarded;
  }
  EXPECT_EQ(discarded, shared.discarded);
  o.discarded = shared.discarded;
  EXPECT_EQ(sampler.results->get_posterior_distribution()->to_csv(), o.posterior);
  std::string line;
  std::istringstream text(capture.text());
  while (std::getline(text, line)) {
    if (line.find("Elapsed time") == std::string::npos) o.lines.push_back(line);
  }
  return o;
}

const struct {
  const char* name;
  const char* strategy;
  Options options;
} kStrategies[] = {
    {"smc", "smc", {{"num_particles", std::int64_t{200}}, {"num_generations", std::int64_t{4}}}},
    {"rejection",
     "rejection",
     {{"num_particles", std::int64_t{150}}, {"epsilon", 0.5}, {"progress_update_interval", std::int64_t{50}}}},
    {"top fraction", "top_fraction", {{"Nsim", std::int64_t{300}}, {"top_fraction", 0.1}}},
    // the budget ends the run inside the generation, at the same candidate for every layout
    {"rejection within a budget",
     "rejection",
     {{"num_particles", std::int64_t{1000}}, {"epsilon", 0.1}, {"total_simulations_budget", std::int64_t{90}}}},
    {"smc within a budget",
     "smc",
     {{"num_particles", std::int64_t{100}},
      {"num_generations", std::int64_t{5}},
      {"total_simulations_budget", std::int64_t{250}}}},
};

TEST(SharedGeneration, WorkersBatchesAndArrivalOrderChangeNothing) {
  const Layout layouts[] = {{1, 1, 0}, {1, 32, 0}, {2, 5, 1}, {4, 32, 2}, {7, 3, 3}, {3, 1000, 4}};
  for (const auto& s : kStrategies) {
    SCOPED_TRACE(s.name);
    const Outcome reference = run_shared(normal_model_sampler(), s.strategy, s.options, {1, 8, 0});
    EXPECT_FALSE(reference.lines.empty());
    for (const auto& layout : layouts) {
      SCOPED_TRACE("workers " + std::to_string(layout.workers) + " batch " + std::to_string(layout.batch));
      const Outcome got = run_shared(normal_model_sampler(), s.strategy, s.options, layout);
      EXPECT_EQ(got.posterior, reference.posterior);
      EXPECT_EQ(got.weights, reference.weights);
      EXPECT_EQ(got.distances, reference.distances);
      EXPECT_EQ(got.lines, reference.lines);
      EXPECT_EQ(got.simulations, reference.simulations);
      EXPECT_EQ(got.rows, reference.rows);
    }
    EXPECT_NE(run_shared(normal_model_sampler(), s.strategy, s.options, {2, 4, 0}, 2025).posterior,
              reference.posterior);
  }
}

// The lines of a serial run with the full budget, printed once by the coordinator; the counts are
// those of the candidates up to the last one kept.
TEST(SharedGeneration, ProgressLinesAreThoseOfASerialRun) {
  const Outcome smc = run_shared(normal_model_sampler(), "smc", kStrategies[0].options, {3, 16, 5});
  ASSERT_GE(smc.lines.size(), 4u);
  EXPECT_EQ(smc.lines[0], "Starting ABC-SMC with 200 particles and 4 generations");
  EXPECT_EQ(smc.lines[2], "Generation 1/4 (epsilon: inf)");
  EXPECT_EQ(smc.lines[3], "\tAccepted 200/200 (acceptance rate: 100.00%)");

  const Outcome budget = run_shared(normal_model_sampler(), "rejection", kStrategies[3].options, {4, 7, 6});
  ASSERT_GE(budget.lines.size(), 2u);
  EXPECT_EQ(budget.lines[budget.lines.size() - 2], "Total simulations budget reached");
  EXPECT_EQ(budget.lines.back().rfind("\tFinal: ", 0), 0u) << budget.lines.back();
  EXPECT_NE(budget.lines.back().find(" from 91 simulations "), std::string::npos) << budget.lines.back();
  EXPECT_EQ(budget.simulations, 91);  // as the serial loop: budget + 1, then its check stops it
}

// A candidate whose simulation fails ends the run when the generation reaches it, with the
// simulation's own error, and ends nothing when the generation was complete before it.
TEST(SharedGeneration, AFailureCountsOnlyWhenTheGenerationReachesIt) {
  constexpr double kFailAbove = 2.5;
  const Options any{{"epsilon", 1e9}, {"num_particles", std::int64_t{1}}, {"verbose", false}};
  CandidateEvaluator evaluator(normal_model_sampler(), 7, "rejection", any);
  evaluator.start(GenerationPlan{});
  std::int64_t first_failing = 0;
  while (evaluator.evaluate(first_failing).theta.at(0) <= kFailAbove) ++first_failing;
  ASSERT_GT(first_failing, 0);

  const Layout layouts[] = {{1, 1, 0}, {4, 32, 1}, {3, 5, 2}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE("workers " + std::to_string(layout.workers) + " batch " + std::to_string(layout.batch));
    Options options = any;
    options.insert_or_assign("num_particles", first_failing);
    const Outcome complete = run_shared(normal_model_sampler(kFailAbove), "rejection", options, layout, 7);
    EXPECT_EQ(complete.simulations, first_failing);
    options.insert_or_assign("num_particles", first_failing + 1);
    try {
      run_shared(normal_model_sampler(kFailAbove), "rejection", options, layout, 7);
      ADD_FAILURE() << "no error";
    } catch (const core::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).find("mu "), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" is out of range"), std::string::npos) << e.what();
    }
  }
}

// Known answer as for the serial strategies: the ABC posterior at tolerance eps of a normal mean
// is phi(mu) (Phi(2 + eps - mu) - Phi(2 - eps - mu)); mean within four standard errors, variance
// within five (a correct sampler fails below 1e-4).
TEST(SharedGeneration, SmcMatchesTheKnownPosterior) {
  ABCSampler sampler = normal_model_sampler();
  const Options options{
      {"num_particles", std::int64_t{1000}}, {"num_generations", std::int64_t{6}}, {"verbose", false}};
  InlineTransport transport(CandidateEvaluator(sampler, 99, "smc", options), 3, 1);
  const CalibrationResults record = calibrate_shared(sampler, transport, "smc", options, {}).results;
  ASSERT_EQ(record.posterior_distributions.size(), 6u);
  const double eps = core::quantile_propagate_nan(*record.get_distances(4), 0.5);
  EXPECT_LT(eps, 0.2);

  const boost::math::normal standard;
  double z = 0, m1 = 0, m2 = 0;
  for (int i = 0; i < 16000; ++i) {
    const double mu = -8.0 + 16.0 * (i + 0.5) / 16000;
    const double p = boost::math::pdf(standard, mu) * (boost::math::cdf(standard, kObserved + eps - mu) -
                                                       boost::math::cdf(standard, kObserved - eps - mu));
    z += p;
    m1 += p * mu;
    m2 += p * mu * mu;
  }
  const double exact_mean = m1 / z, exact_var = m2 / z - exact_mean * exact_mean;

  const core::Table posterior = *record.get_posterior_distribution();
  const auto& mu = posterior.numbers("mu");
  const std::vector<double> w = *record.get_weights();
  double mean = 0, var = 0;
  for (std::size_t i = 0; i < mu.size(); ++i) mean += w[i] * mu[i];
  for (std::size_t i = 0; i < mu.size(); ++i) var += w[i] * (mu[i] - mean) * (mu[i] - mean);
  const double ess = compute_effective_sample_size(w);
  EXPECT_GT(ess, 300);
  EXPECT_NEAR(mean, exact_mean, 4 * std::sqrt(exact_var / ess));
  EXPECT_NEAR(var, exact_var, 5 * exact_var * std::sqrt(2 / ess));
  const std::vector<double> last_distances = *record.get_distances();
  for (double d : last_distances) EXPECT_LT(d, eps);
}

}  // namespace
}  // namespace calibration
