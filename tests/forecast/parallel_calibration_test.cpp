/*
 * Checks calibration that is shared among worker processes: dividing the budget, carrying a
 * worker's record as bytes, merging the records and passing on a failure. The first tests build
 * records by hand and call share_budget, merge_calibration_results and the codec alone. The later
 * ones start real child processes through run_parallel_calibration with a small sampler, then look
 * at the merged record, at what the sampler keeps in its results and tally, and at whether a child
 * process is left over.
 */
#include "forecast/parallel_calibration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "forecast/results_codec.hpp"

namespace forecast {
namespace {

using calibration::CalibrationResults;
using calibration::SimulationOutput;

core::Table column_table(const std::string& name, std::vector<double> values) {
  core::Table t;
  t.set_column(name, std::move(values));
  return t;
}

// The output holds v and v + 1, so it can be traced back to the particle it was made for.
SimulationOutput series_output(double v) { return calibration::make_observation_record(core::Series{v, v + 1}); }

// A made-up record of one worker. In generation g the values count up from base + 100 * g, so
// worker_record(2, 10, 3) has 10, 11, 12 and then 110, 111, 112. A value in a merged table thus
// tells which worker and which generation it came from.
CalibrationResults worker_record(int generations, double base, std::size_t particles) {
  CalibrationResults r;
  r.calibration_strategy = "smc";
  for (int g = 0; g < generations; ++g) {
    // Weights sum to 1 within one worker, so those of two workers joined together sum to 2 until
    // they are renormalised.
    std::vector<double> values(particles), weights(particles, 1.0 / static_cast<double>(particles));
    std::iota(values.begin(), values.end(), base + 100 * g);
    r.posterior_distributions.insert_or_assign(g, column_table("R0", values));
    // The distances repeat the parameter values, so their order after a merge can be checked in
    // the same way.
    r.distances.insert_or_assign(g, values);
    r.weights.insert_or_assign(g, weights);
    std::vector<SimulationOutput> outputs;
    for (double v : values) outputs.push_back(series_output(v));
    r.selected_trajectories.insert_or_assign(g, outputs);
  }
  r.observed_data = series_output(base);
  // The prior's bounds follow base, which shows whose prior a merged record has kept.
  r.priors.insert_or_assign("R0", calibration::Prior::uniform(base, 1.0));
  return r;
}

TEST(MergeCalibrationResults, StacksInWorkerOrderAndRenormalisesWeights) {
  // worker 0 reached three generations, worker 1 only two
  CalibrationResults merged = merge_calibration_results({worker_record(3, 0, 2), worker_record(2, 10, 3)}, "smc");
  EXPECT_EQ(merged.calibration_strategy, "smc");
  EXPECT_EQ(merged.posterior_distributions.keys(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(merged.posterior_distributions.at(0).numbers("R0"), (std::vector<double>{0, 1, 10, 11, 12}));
  // Worker 1 has no generation 2, so worker 0's two rows stand alone there and keep their weights
  // of 0.5.
  EXPECT_EQ(merged.posterior_distributions.at(2).numbers("R0"), (std::vector<double>{200, 201}));
  EXPECT_EQ(merged.distances.at(1), (std::vector<double>{100, 101, 110, 111, 112}));
  EXPECT_EQ(merged.selected_trajectories.at(1).size(), 5u);
  for (const auto& [g, w] : merged.weights) {
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12) << g;
  }
  EXPECT_DOUBLE_EQ(merged.weights.at(0)[0], 0.25);  // 0.5 / (0.5 + 0.5 + 3 * 1/3)
  EXPECT_DOUBLE_EQ(merged.weights.at(2)[0], 0.5);
  // Observed data and priors are not stacked but match worker 0's. Its prior ends at 0 + 1 = 1,
  // where worker 1's would end at 11.
  EXPECT_EQ(merged.observed_data, worker_record(1, 0, 1).observed_data);
  EXPECT_DOUBLE_EQ(merged.priors.at("R0")->support_high(), 1.0);
  EXPECT_TRUE(merged.projections.empty());
}

TEST(MergeCalibrationResults, KeepsEveryWorkersDiagnosticsMarkedWithItsIndex) {
  std::vector<CalibrationResults> records = {worker_record(2, 0, 2), worker_record(1, 10, 3), worker_record(1, 20, 1)};
  for (std::size_t w = 0; w < records.size(); ++w) {
    // Diagnostics count generations from 1 while the weights are keyed from 0, hence the g - 1
    // below.
    for (int g = 1; g <= static_cast<int>(records[w].weights.size()); ++g) {
      records[w].diagnostics.push_back(
          calibration::diagnose_generation(g, 1.0 / g, 10 * g, records[w].weights.at(g - 1), 0.5));
    }
  }
  const CalibrationResults merged = merge_calibration_results(records, "smc");
  // Pairs of worker and generation, ordered by worker and then by generation.
  const std::vector<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {1, 1}, {2, 1}};
  ASSERT_EQ(merged.diagnostics.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(merged.diagnostics[i].worker, expected[i].first);
    EXPECT_EQ(merged.diagnostics[i].generation, expected[i].second);
  }
  // each row keeps its worker's own counts and sample size, not the merged weights'
  EXPECT_EQ(merged.diagnostics[2].accepted, 3);
  // Row 2 is worker 1's single generation: three equal weights of 1/3 give 1 / (3 * 1/9) = 3. Row
  // 1 is worker 0's second generation, with 10 * 2 = 20 simulations.
  EXPECT_NEAR(merged.diagnostics[2].effective_sample_size, 3.0, 1e-12);
  EXPECT_EQ(merged.diagnostics[1].simulations, 20);
}

// The budget is num_particles for smc and rejection but Nsim for top_fraction. Because of the
// rounding, the shares can add up to less than the total: 1000 among 3 workers is 333 each, 999
// together.
TEST(ShareBudget, DividesTheRightOptionRoundingDown) {
  struct Case {
    std::string strategy, key;
    calibration::OptionValue total;
    long n;
    std::int64_t share;
  } cases[] = {
      {"smc", "num_particles", std::int64_t{1000}, 4, 250},
      {"rejection", "num_particles", std::int64_t{1000}, 3, 333},
      {"top_fraction", "Nsim", 1000.0, 4, 250},
      {"smc", "num_particles", std::int64_t{5}, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    calibration::Options o{{c.key, c.total}, {"verbose", false}};
    calibration::Options shared = share_budget(o, c.strategy, c.n);
    // The share is an integer even where the total was given as the double 1000.0.
    EXPECT_EQ(std::get<std::int64_t>(shared.at(c.key)), c.share);
    EXPECT_EQ(shared.keys(), o.keys());
  }
  // A budget under another strategy's key does not count: smc finds no num_particles here,
  // although Nsim is present.
  try {
    share_budget({{"Nsim", std::int64_t{10}}}, "smc", 2);
    // Reached only if nothing was thrown, so a call that wrongly succeeds fails the test.
    ADD_FAILURE();
  } catch (const core::MissingKeyError& e) {
    EXPECT_STREQ(e.what(), "'num_particles'");
  }
  // 3 particles among 4 workers round down to 0, and a worker without any work is refused.
  try {
    share_budget({{"num_particles", std::int64_t{3}}}, "rejection", 4);
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Option 'num_particles' must be at least 1, got 0");
  }
  // The number of workers is the divisor, so zero and negative counts have to be refused.
  for (long n : {0L, -3L}) {
    try {
      share_budget({{"Nsim", std::int64_t{10}}}, "top_fraction", n);
      ADD_FAILURE();
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "num_processes must be 1 or more, got " + std::to_string(n));
    }
  }
}

TEST(ResultsCodec, RoundTripsARecordAndRefusesDamagedBytes) {
  CalibrationResults r = worker_record(2, 3, 4);
  // One table with the values that are easy to lose in encoding: a time of day, a nan, a text with
  // a comma and an empty text.
  core::Table t;
  t.set_column("date", core::DateColumn{core::make_datetime(2024, 1, 6), core::make_datetime(2024, 1, 13, 12)});
  t.set_column("value", core::NumberColumn{1.5, std::nan("")});
  t.set_column("note", core::TextColumn{"a,b", ""});
  r.selected_trajectories.at(0)[0] = calibration::make_observation_record(t);
  core::Array2D a(2, 3, 0.5);
  r.selected_trajectories.at(1)[1].insert_or_assign("grid", a);
  r.priors.insert_or_assign("ph", calibration::Prior::truncated_normal(-2.5, 2.5, 5, 2));
  // The infinity has to survive the trip through bytes as well.
  r.diagnostics.push_back(
      calibration::diagnose_generation(1, std::numeric_limits<double>::infinity(), 9, r.weights.at(0), 0.25));
  r.diagnostics.push_back(calibration::diagnose_generation(2, 0.125, 17, r.weights.at(1), 1.5));
  // Set by hand, since the call above is given neither a worker nor a discarded count.
  r.diagnostics.back().worker = 3;
  r.diagnostics.back().discarded = 5;
  std::string bytes = encode_calibration_results(r);
  CalibrationResults back = decode_calibration_results(bytes);
  EXPECT_EQ(back.diagnostics, r.diagnostics);
  EXPECT_EQ(back.calibration_strategy, r.calibration_strategy);
  EXPECT_EQ(back.posterior_distributions.at(1), r.posterior_distributions.at(1));
  EXPECT_EQ(back.selected_trajectories.at(0)[0], r.selected_trajectories.at(0)[0]);
  EXPECT_EQ(back.selected_trajectories.at(1)[1], r.selected_trajectories.at(1)[1]);
  EXPECT_EQ(back.weights.at(1), r.weights.at(1));
  EXPECT_EQ(back.priors.keys(), r.priors.keys());
  // The priors are compared by what they compute, the density at one point.
  EXPECT_DOUBLE_EQ(back.priors.at("ph")->density(5.0), r.priors.at("ph")->density(5.0));
  // The bytes are cut to nothing, to the first 7, to half and to one short of the end. The check
  // after the loop adds a byte instead, so the length has to match exactly.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(decode_calibration_results(bytes.substr(0, cut)), core::RuntimeError) << cut;
  }
  EXPECT_THROW(decode_calibration_results(bytes + "x"), core::RuntimeError);
}

// A sampler over a normal mean: the simulation returns the sampled mean, the distance is how
// far it is from the observed 3.
calibration::ABCSampler toy_sampler() {
  calibration::PriorMap priors;
  priors.insert_or_assign("mu", calibration::Prior::uniform(0.0, 10.0));
  // The simulation ignores the generator it is handed, so the draw of mu between 0 and 10 is the
  // one random step in it.
  return calibration::ABCSampler(
      [](core::RunParameterMap p, core::Rng&) {
        return calibration::make_observation_record(core::Series{std::get<double>(p.at("mu"))});
      },
      priors, core::RunParameterMap{}, core::Series{3.0});
}

// Asks for any child without waiting. -1 with ECHILD means there is none, neither running nor
// finished and unreaped; a running child would give 0 and an unreaped one its process id.
void expect_no_children_left() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ParallelCalibration, EveryStrategyMergesTheWorkersShares) {
  struct Case {
    std::string strategy;
    calibration::Options options;
    long n;
    // The rows follow from the rounded shares: rejection has 100 / 3 = 33 each, so 99;
    // top_fraction keeps a tenth of 100 simulations in each of 2 workers, so 20; smc has 15 in
    // each of 4, so 60.
    std::size_t expected_rows;
  } cases[] = {
      {"rejection", {{"num_particles", std::int64_t{100}}, {"epsilon", 1.0}, {"verbose", false}}, 3, 99},
      {"top_fraction", {{"Nsim", std::int64_t{200}}, {"top_fraction", 0.1}, {"verbose", false}}, 2, 20},
      {"smc", {{"num_particles", std::int64_t{60}}, {"num_generations", std::int64_t{2}}, {"verbose", false}}, 4, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    calibration::ABCSampler sampler = toy_sampler();
    CalibrationResults merged = run_parallel_calibration(sampler, c.strategy, c.options, c.n);
    auto posterior = merged.get_posterior_distribution();
    ASSERT_TRUE(posterior.has_value());
    EXPECT_EQ(posterior->num_rows(), c.expected_rows);
    auto weights = merged.get_weights();
    EXPECT_NEAR(std::accumulate(weights->begin(), weights->end(), 0.0), 1.0, 1e-9);
    // The merged record is also stored in the sampler, for callers that read the results from
    // there.
    ASSERT_TRUE(sampler.results.has_value());
    EXPECT_EQ(sampler.results->get_posterior_distribution(), posterior);
    expect_no_children_left();
  }
}

TEST(ParallelCalibration, WorkersDrawIndependently) {
  calibration::ABCSampler sampler = toy_sampler();
  sampler.set_rng(core::Rng(42));  // the same injected generator must not give the same draws
  CalibrationResults merged = run_parallel_calibration(
      sampler, "top_fraction", {{"Nsim", std::int64_t{20}}, {"top_fraction", 1.0}, {"verbose", false}}, 2);
  // The table is held by name so that the reference taken from it below stays valid.
  const std::optional<core::Table> posterior = merged.get_posterior_distribution();
  const auto& mu = posterior->numbers("mu");
  ASSERT_EQ(mu.size(), 20u);
  // A top_fraction of 1.0 keeps all 20 draws, in worker order: the first ten are worker 0's, the
  // rest worker 1's. Workers that started from the same generator state would give two equal
  // halves.
  EXPECT_NE(std::vector<double>(mu.begin(), mu.begin() + 10), std::vector<double>(mu.begin() + 10, mu.end()));
}

TEST(ParallelCalibration, AWorkerErrorOrDeathEndsTheRunWithItsKindAndMessage) {
  calibration::ABCSampler sampler = toy_sampler();
  try {
    // The option that smc does not know comes back as an InvalidValueError that names it.
    run_parallel_calibration(sampler, "smc", {{"num_particles", std::int64_t{10}}, {"colour", 1.0}}, 2);
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("colour"), std::string::npos) << e.what();
  }
  try {
    run_parallel_calibration(sampler, "top_fraction", {{"Nsim", std::int64_t{10}}, {"verbose", false}}, 3,
                             [](int worker) {
                               // The hook runs inside the worker, so the signal ends that child
                               // alone and leaves it no chance to report an error.
                               if (worker == 1) ::raise(SIGKILL);
                             });
    ADD_FAILURE();
  } catch (const core::RuntimeError& e) {
    // With no report from the worker, the message is built from its index and the signal that
    // ended it.
    EXPECT_EQ(std::string(e.what()), "Calibration worker 1 failed: worker was killed by signal 9 (Killed)");
  }
  // the two workers that finished their 3 simulations each are counted; the one killed takes its count with it
  EXPECT_EQ(sampler.tally.counted, 6);
  // One lost worker is enough to leave the sampler without results, although the other two
  // finished.
  EXPECT_FALSE(sampler.results.has_value());
  expect_no_children_left();
}

// Set in the one worker whose simulations fail after a few (each worker is its own process).
int simulations_before_failure = -1;

TEST(ParallelCalibration, AWorkersErrorComesWithTheSimulationsItMade) {
  calibration::PriorMap priors;
  priors.insert_or_assign("mu", calibration::Prior::uniform(0.0, 10.0));
  calibration::ABCSampler sampler(
      [](core::RunParameterMap p, core::Rng&) {
        // Starting from 5, five simulations pass and bring the count to 0, so the sixth throws. At
        // -1 neither line acts.
        if (simulations_before_failure == 0) throw core::InvalidValueError("mu out of reach");
        if (simulations_before_failure > 0) --simulations_before_failure;
        return calibration::make_observation_record(core::Series{std::get<double>(p.at("mu"))});
      },
      priors, core::RunParameterMap{}, core::Series{3.0});
  // 10 simulations for each of 3 workers; worker 1 fails at its sixth
  try {
    run_parallel_calibration(sampler, "top_fraction", {{"Nsim", std::int64_t{30}}, {"verbose", false}}, 3,
                             [](int worker) {
                               // This changes the worker's own copy of the variable; the parent
                               // and the other workers still have -1.
                               if (worker == 1) simulations_before_failure = 5;
                             });
    ADD_FAILURE();
  } catch (const core::InvalidValueError& e) {
    // The error keeps its type and its exact text, with no mention of the worker, unlike the
    // message for a killed one.
    EXPECT_EQ(std::string(e.what()), "mu out of reach");
  }
  // Workers 0 and 2 made 10 each and worker 1 made 5 before it failed, so 10 + 5 + 10 = 25; the
  // simulation that threw is not counted.
  EXPECT_EQ(sampler.tally.counted, 25);
  expect_no_children_left();
}

}  // namespace
}  // namespace forecast
