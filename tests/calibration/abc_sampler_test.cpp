/*
 * Exercises the calibration sampler against a scripted simulation, which puts distances and time
 * under the test's control. A Script hands out its distances in order, then repeats the last one,
 * and it keeps the number of simulations, the parameter maps they received and the clock.
 * run_rejection returns its record and leaves sampler.results alone, while calibrate also stores
 * the outcome there; run_projections needs that stored outcome and adds its own entries to it.
 * Printed lines and error messages are spelled out in full, so a change of wording, spacing or
 * number format shows up here.
 */
#include "calibration/abc_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "calibration/sampler_fixtures.hpp"
#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

using testing::CaptureCout;
using testing::Script;
using testing::scripted_sampler;

TEST(ABCSampler, ConstructionSplitsPriorsAndWrapsTheObservedData) {
  Script script;
  // The discrete k stands between two continuous parameters, so the expected a, k, b can only be
  // insertion order; sorting would give a, b, k. The two split lists keep that same relative
  // order.
  PriorMap priors{{"a", Prior::uniform(0, 1)}, {"k", Prior::discrete_uniform(0, 3)}, {"b", Prior::gamma(2, 1)}};
  const ABCSampler sampler = scripted_sampler(script, priors);
  EXPECT_EQ(sampler.param_names, (std::vector<std::string>{"a", "k", "b"}));
  EXPECT_EQ(sampler.continuous_params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sampler.discrete_params, (std::vector<std::string>{"k"}));
  EXPECT_EQ(sampler.observed_data.keys(), (std::vector<std::string>{"data"}));
  EXPECT_FALSE(sampler.results);
}

TEST(ABCSampler, UnknownStrategiesAndOptionsFailBeforeAnythingRuns) {
  Script script{{0.0}};
  ABCSampler sampler = scripted_sampler(script);
  // A successful run first fills results, so the checks at the end can tell whether a refused call
  // overwrote or cleared them.
  sampler.calibrate("rejection", {{"num_particles", std::int64_t{1}}, {"verbose", false}});
  const auto before = sampler.results;
  EXPECT_THROW_MSG(sampler.calibrate("SMC"), core::InvalidValueError,
                   "Unknown strategy: SMC. Must be one of ['smc', 'rejection', 'top_fraction']");
  // Counted after the successful run, so the later comparison covers the refused calls alone.
  const std::size_t calls = script.calls;
  // Option names are checked per strategy: epsilon is fine for rejection but refused by
  // top_fraction. Types are strict as well, so 2.5 is no integer and the integer 1 does not pass
  // for true. Out-of-range values raise the same error type, and the message quotes the value
  // given.
  const struct {
    const char* strategy;
    Options options;
    const char* message;
  } cases[] = {
      {"rejection",
       {{"Nsim", std::int64_t{5}}},
       "Strategy 'rejection' does not take the option 'Nsim'; its options are ['epsilon', 'num_particles', "
       "'max_time', 'total_simulations_budget', 'verbose', 'progress_update_interval']"},
      {"top_fraction",
       {{"epsilon", 0.1}},
       "Strategy 'top_fraction' does not take the option 'epsilon'; its options are ['top_fraction', 'Nsim', "
       "'verbose']"},
      {"smc",
       {{"num_particles", std::int64_t{10}}, {"perturbations", 0.5}},
       "Option 'perturbations' must be a map of perturbation kernels (which a definition cannot express), got number"},
      {"smc", {{"num_particles", 2.5}}, "Option 'num_particles' must be an integer, got number"},
      {"smc",
       {{"perturbations", OtherValue{"map"}}},
       "Option 'perturbations' must be a map of perturbation kernels (which a definition cannot express), got map"},
      {"smc", {{"num_generations", std::int64_t{0}}}, "Option 'num_generations' must be at least 1, got 0"},
      {"smc", {{"verbose", std::int64_t{1}}}, "Option 'verbose' must be true or false, got integer"},
      {"smc",
       {{"max_time", std::string("1h")}},
       "Option 'max_time' must be a duration or a number of seconds, got text"},
      {"smc", {{"epsilon_quantile_level", 1.5}}, "Option 'epsilon_quantile_level' must lie in [0, 1], got 1.5"},
      {"rejection",
       {{"progress_update_interval", std::int64_t{0}}},
       "Option 'progress_update_interval' must be at least 1, got 0"},
      {"top_fraction", {{"top_fraction", 5.0}}, "Option 'top_fraction' must lie in [0, 1], got 5.0"},
      {"top_fraction", {{"Nsim", std::int64_t{0}}}, "Option 'Nsim' must be at least 1, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(sampler.calibrate(c.strategy, c.options), core::InvalidValueError, c.message);
  }
  EXPECT_EQ(script.calls, calls);
  // Options are checked before results is touched, so a refused call leaves the earlier posterior
  // as it was.
  EXPECT_EQ(sampler.results->posterior_distributions, before->posterior_distributions);
}

TEST(ABCSampler, CalibrateReturnsACopy) {
  Script script{{0.0}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  CalibrationResults returned = sampler.calibrate("rejection", {{"num_particles", std::int64_t{3}}});
  // If the returned object shared its column storage with sampler.results, this write would appear
  // in the stored posterior too.
  returned.posterior_distributions.at(0).numbers("a")[0] = 99;
  EXPECT_NE(sampler.results->posterior_distributions.at(0).numbers("a")[0], 99);
  // Projections go into the stored results, under "baseline" when no scenario name is given, so
  // the copy taken earlier stays without them.
  sampler.run_projections({}, 2);
  EXPECT_TRUE(returned.projections.empty());
  EXPECT_EQ(sampler.results->projections.at("baseline").size(), 2u);
}

TEST(ABCSampler, RejectionLinesAndRecord) {
  // distances 0, 1, 0, 1, 0 against epsilon 0.5: every other simulation is accepted
  Script script{{0, 1, 0, 1, 0}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // Progress is printed at every second simulation: 1 accepted of 2, then 2 of 4, both 50%. The
  // fifth simulation brings the third particle and ends the loop before another progress line is
  // due, so the final rate is 3/5 = 60%.
  const auto record = sampler.run_rejection(
      {{"epsilon", 0.5}, {"num_particles", std::int64_t{3}}, {"progress_update_interval", std::int64_t{2}}});
  EXPECT_EQ(capture.text(),
            "Starting ABC rejection sampling with 3 particles and epsilon threshold 0.5\n"
            "\tSimulations: 2, Accepted: 1, Acceptance rate: 50.00%\n"
            "\tSimulations: 4, Accepted: 2, Acceptance rate: 50.00%\n"
            "\tFinal: 3 particles accepted from 5 simulations (60.00% acceptance rate)\n");
  EXPECT_EQ(record.calibration_strategy, "rejection");
  EXPECT_EQ(record.get_posterior_distribution()->num_rows(), 3u);
  EXPECT_EQ(*record.get_distances(), (std::vector<double>{0, 0, 0}));
  // Accepted particles are not ranked by distance: each of the three weighs 1/3, and the weights
  // sum to 1.
  EXPECT_EQ(*record.get_weights(), (std::vector<double>(3, 1.0 / 3)));
  EXPECT_EQ(record.get_selected_trajectories()->size(), 3u);
  EXPECT_EQ(record.observed_data, sampler.observed_data);
  EXPECT_EQ(record.priors.keys(), sampler.param_names);
  // the sampled value and the base entries reach the simulation; the base map is untouched
  EXPECT_EQ(script.seen[0].keys(), (std::vector<std::string>{"base", "a"}));
  EXPECT_EQ(sampler.parameters.keys(), (std::vector<std::string>{"base"}));
  // The record is handed back without being stored, so run_projections would still find nothing to
  // draw from after this call.
  EXPECT_FALSE(sampler.results);
}

TEST(ABCSampler, RejectionBudgetRunsOneMoreSimulationThanItAllows) {
  Script script{{1.0}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // The budget test is strict. After five simulations 5 > 5 is false, so a sixth runs; then 6 > 5
  // holds and the loop ends. Distance 1 never gets under the tolerance, so acceptance cannot end
  // the run first.
  const auto record = sampler.run_rejection({{"epsilon", 1e-05}, {"total_simulations_budget", std::int64_t{5}}});
  EXPECT_EQ(script.calls, 6u);
  EXPECT_EQ(capture.text(),
            "Starting ABC rejection sampling with 1000 particles and epsilon threshold 1e-05\n"
            "Total simulations budget reached\n"
            "\tFinal: 0 particles accepted from 6 simulations (0.00% acceptance rate)\n");
  const auto table = record.get_posterior_distribution();
  // An empty posterior still has its parameter columns, so a caller can look up "a" and get zero
  // rows instead of a missing column.
  EXPECT_EQ(table->columns.keys(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(table->num_rows(), 0u);
  EXPECT_TRUE(record.get_weights()->empty());
}

TEST(ABCSampler, RejectionEpsilonRendering) {
  const struct {
    // The option keeps the type it was given, and the type shows in the text: the integer 2 prints
    // as 2, the floating 2.0 as 2.0. Small values switch to an exponent between 0.0001 and 1e-05.
    OptionValue epsilon;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {2.0, "2.0"},
               {std::int64_t{2}, "2"},
               {0.0001, "0.0001"},
               {1e-05, "1e-05"},
               {1e16, "1e+16"},
               {123456789012345.0, "123456789012345.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Script script;
    ABCSampler sampler = scripted_sampler(script);
    CaptureCout capture;
    // A target of zero particles is met before the first simulation. The final rate must then
    // print as 0.00%, although 0 accepted of 0 simulations has no quotient.
    sampler.run_rejection({{"epsilon", c.epsilon}, {"num_particles", std::int64_t{0}}});
    EXPECT_EQ(capture.text(), std::string("Starting ABC rejection sampling with 0 particles and epsilon threshold ") +
                                  c.text +
                                  "\n\tFinal: 0 particles accepted from 0 simulations (0.00% acceptance rate)\n");
  }
}

TEST(ABCSampler, RejectionLimitsThatAreZeroAreOffAndTimeReadsTheClock) {
  // epsilon 0 accepts nothing; without working limits the fruitless bound ends the run
  Script script{{0.0}};
  ABCSampler sampler = scripted_sampler(script);
  // Distance 0 is not below tolerance 0, so rejections in a row pile up until they reach this
  // limit and the run throws.
  sampler.fruitless_limits.rejected_simulations = 40;
  // Taken literally, a zero budget or zero time would end the run quietly with a printed reason.
  // The exception shows that both zeros mean "no limit".
  EXPECT_THROW_MSG(sampler.run_rejection({{"epsilon", 0.0},
                                          {"verbose", false},
                                          {"total_simulations_budget", std::int64_t{0}},
                                          {"max_time", Seconds(0)}}),
                   core::RuntimeError,
                   "Calibration stopped: 40 simulations in a row were not accepted at the tolerance 0.0; no "
                   "simulation seems able to meet it");
  EXPECT_EQ(script.calls, 40u);

  // Ten seconds may be given as a duration, an integer or a floating number, with the same effect.
  // At 4 seconds per simulation, 8 > 10 is false and 12 > 10 is true, so the third simulation is
  // the last.
  for (const OptionValue& max_time : {OptionValue(Seconds(10)), OptionValue(std::int64_t{10}), OptionValue(10.0)}) {
    Script timed{{1.0}, 4.0};
    ABCSampler limited = scripted_sampler(timed);
    limited.fruitless_limits.rejected_simulations = 2;  // a set limit bounds the loop instead
    CaptureCout capture;
    limited.run_rejection({{"epsilon", 0.5}, {"verbose", false}, {"max_time", max_time}});
    EXPECT_EQ(timed.calls, 3u);  // checked at 0, 4, 8 and 12 seconds
    // The reason for stopping is printed even with verbose off; the start and final lines are what
    // verbose silences here.
    EXPECT_EQ(capture.text(), "Maximum time reached\n");
  }
}

TEST(ABCSampler, StoppingConditions) {
  Script script;
  ABCSampler sampler = scripted_sampler(script);
  // The calls below pass 0.0 as the start time, so the elapsed time is 100 seconds. A limit of 99
  // is exceeded, while a limit of 100 is not, because the comparison is strict.
  script.clock = 100.0;
  const std::optional<double> none;
  const std::optional<std::int64_t> no_budget;
  const struct {
    std::optional<double> epsilon, minimum;
    std::optional<double> max_time;
    std::int64_t sims;
    std::optional<std::int64_t> budget;
    const char* printed;
  } cases[] = {
      {1.0, 3.0, none, 0, no_budget, "Minimum epsilon reached\n"},
      {3.0, 3.0, none, 0, no_budget, ""},  // strict
      {0.0, 3.0, none, 0, no_budget, ""},  // a tolerance of 0 never counts
      {1.0, 0.0, none, 0, no_budget, ""},  // a minimum of 0 is off
      {none, 3.0, none, 0, no_budget, ""},
      {none, none, 99.0, 0, no_budget, "Maximum time reached\n"},
      {none, none, 100.0, 0, no_budget, ""},
      {none, none, 0.0, 0, no_budget, ""},
      {none, none, none, 6, 5, "Total simulations budget reached\n"},
      {none, none, none, 5, 5, ""},
      {none, none, none, 6, 0, ""},
      {1.0, 3.0, 1.0, 6, 5, "Minimum epsilon reached\n"},  // first that holds wins
      {none, none, 1.0, 6, 5, "Maximum time reached\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    CaptureCout capture;
    const bool stop = sampler._check_stopping_conditions(c.epsilon, c.minimum, 0.0, c.max_time, c.sims, c.budget);
    EXPECT_EQ(capture.text(), c.printed);
    // The return value and the message go together: the call returns true exactly in the cases
    // where it prints a reason.
    EXPECT_EQ(stop, std::string(c.printed) != "");
  }
}

TEST(ABCSampler, TopFractionLinesAndSelection) {
  Script script{{5, 3, 1, 4, 2}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // The threshold is an interpolated quantile. Sorted distances are 1 to 5, and 0.4 x (5 - 1) =
  // 1.6 lies between 2 and 3, which gives 2.6. Distances 1 and 2 are within it, and the two
  // particles weigh 1/2 each.
  const auto record = sampler.run_top_fraction({{"top_fraction", 0.4}, {"Nsim", std::int64_t{5}}});
  EXPECT_EQ(capture.text(),
            "Starting ABC top fraction selection with 5 simulations and top 40.0% selected\n"
            "\tProgress: 1/5 simulations completed (20.0%)\n"
            "\tProgress: 2/5 simulations completed (40.0%)\n"
            "\tProgress: 3/5 simulations completed (60.0%)\n"
            "\tProgress: 4/5 simulations completed (80.0%)\n"
            "\tProgress: 5/5 simulations completed (100.0%)\n"
            "\tSelected 2 particles (top 40.0%) with distance threshold 2.600000\n");
  EXPECT_EQ(*record.get_distances(0), (std::vector<double>{1, 2}));  // simulation order
  EXPECT_EQ(*record.get_weights(), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(record.calibration_strategy, "top_fraction");
}

TEST(ABCSampler, TopFractionEdges) {
  const double nan = std::nan("");
  // Fraction 1.0 puts the threshold at the maximum, 3, and keeps everything, so a distance equal
  // to the threshold counts as selected. Fraction 0.0 puts it at the minimum, 1, and keeps both
  // ties. One NaN makes the threshold NaN, and since no comparison with NaN is true, nothing is
  // selected.
  const struct {
    std::vector<double> distances;
    double fraction;
    std::vector<double> selected;
  } cases[] = {{{3, 1, 2, 1}, 1.0, {3, 1, 2, 1}}, {{3, 1, 2, 1}, 0.0, {1, 1}}, {{3, nan, 2, 1}, 0.05, {}}};
  for (const auto& c : cases) {
    Script script{c.distances};
    ABCSampler sampler = scripted_sampler(script);
    CaptureCout capture;
    const auto record = sampler.run_top_fraction(
        {{"top_fraction", c.fraction}, {"Nsim", static_cast<std::int64_t>(c.distances.size())}, {"verbose", false}});
    EXPECT_EQ(*record.get_distances(), c.selected);
    EXPECT_EQ(capture.text(), "");
  }
  Script script{{1, nan}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // Progress lines thin out as the run grows: with 100 simulations there is one at 10 but none at
  // 5, whereas a run of 5 reports each simulation. The script gives 1 once and NaN from then on,
  // hence the NaN threshold.
  sampler.run_top_fraction({{"Nsim", std::int64_t{100}}});
  EXPECT_NE(capture.text().find("\tSelected 0 particles (top 5.0%) with distance threshold nan\n"), std::string::npos);
  EXPECT_NE(capture.text().find("\tProgress: 10/100 simulations completed (10.0%)\n"), std::string::npos);
  EXPECT_EQ(capture.text().find("\tProgress: 5/100"), std::string::npos);
}

TEST(ABCSampler, ProjectionsDrawRowsByWeight) {
  Script script;
  ABCSampler sampler = scripted_sampler(script, {{"a", Prior::uniform(0, 1)}, {"b", Prior::uniform(0, 1)}});
  // Without stored results there is no posterior to draw from, so the call must throw.
  EXPECT_THROW(sampler.run_projections({}), core::RuntimeError);

  CalibrationResults installed;
  core::Table posterior;
  posterior.set_column("a", core::NumberColumn{1, 2, 3});
  // Column b is ten times column a in every row, so a draw that mixed values from different rows
  // would be noticed below.
  posterior.set_column("b", core::NumberColumn{10, 20, 30});
  installed.posterior_distributions.insert_or_assign(0, posterior);
  installed.weights.insert_or_assign(0, std::vector<double>{0.0, 3.0, 1.0});  // need not sum to 1
  sampler.results = installed;

  const core::RunParameterMap map{{"a", 100.0}, {"end", std::string("later")}};
  auto first = sampler.run_projections(map, 4000, std::nullopt, "forecast");
  // This reference points into first, a copy of the results, so the later runs on the sampler
  // cannot change or invalidate it.
  const auto& drawn = first.projection_parameters.at("forecast");
  EXPECT_EQ(drawn.columns.keys(), (std::vector<std::string>{"a", "b"}));
  int twos = 0;
  for (std::size_t i = 0; i < drawn.num_rows(); ++i) {
    const double a = drawn.numbers("a")[i];
    ASSERT_NE(a, 1.0);  // weight 0 is never drawn
    EXPECT_EQ(drawn.numbers("b")[i], 10 * a);
    twos += a == 2.0;
  }
  // Weights 0, 3, 1 become probabilities 0, 0.75 and 0.25, so 4000 draws give about 3000 twos. The
  // margin of 140 is roughly five standard deviations.
  EXPECT_NEAR(twos, 3000, 140);  // sd ~27
  EXPECT_EQ(first.projections.at("forecast").size(), 4000u);
  // the posterior's value replaces the map's, the map's other entries stay, the base map is not used
  EXPECT_NE(std::get<double>(script.seen[0].at("a")), 100.0);
  EXPECT_EQ(std::get<std::string>(script.seen[0].at("end")), "later");
  EXPECT_FALSE(script.seen[0].contains("base"));

  // A second run under the same scenario name replaces the first: 2 entries remain, not 4002. The
  // returned copy still holds its 4000.
  sampler.run_projections(map, 2, 0, "forecast");
  // Zero projections still create the scenario's entry, with an empty list and a parameter table
  // that has no columns.
  sampler.run_projections(map, 0, std::nullopt, "baseline");
  EXPECT_EQ(sampler.results->projections.at("forecast").size(), 2u);
  EXPECT_EQ(sampler.results->projection_parameters.at("forecast").num_rows(), 2u);
  EXPECT_TRUE(sampler.results->projections.at("baseline").empty());
  EXPECT_EQ(sampler.results->projection_parameters.at("baseline").num_columns(), 0u);
  EXPECT_EQ(first.projections.at("forecast").size(), 4000u);

  // Weights are scaled by their sum before drawing, so a sum of zero has to be refused rather than
  // divided by.
  sampler.results->weights.at(0) = {0, 0, 0};
  EXPECT_THROW_MSG(sampler.run_projections(map, 1), core::InvalidValueError,
                   "Posterior weights must have a positive, finite sum");
  CalibrationResults empty_posterior;
  empty_posterior.posterior_distributions.insert_or_assign(0, core::Table{});
  empty_posterior.weights.insert_or_assign(0, std::vector<double>{});
  sampler.results = empty_posterior;
  EXPECT_THROW_MSG(sampler.run_projections(map, 1), core::InvalidValueError,
                   "Cannot draw projection parameters from an empty posterior");
}

TEST(ABCSampler, ACopyOfTheSamplerIsIndependent) {
  Script script{{0.0}};
  ABCSampler sampler = scripted_sampler(script);
  // The copy is taken before any random draw, so both samplers start from the same generator
  // state. If they shared one generator, the second run would continue the first one's sequence
  // and the posteriors would differ.
  ABCSampler copy = sampler;
  CaptureCout capture;
  copy.calibrate("rejection", {{"num_particles", std::int64_t{2}}});
  EXPECT_TRUE(copy.results);
  EXPECT_FALSE(sampler.results);
  // same injected seed, same draws
  sampler.calibrate("rejection", {{"num_particles", std::int64_t{2}}});
  EXPECT_EQ(sampler.results->posterior_distributions, copy.results->posterior_distributions);
}

}  // namespace
}  // namespace calibration
