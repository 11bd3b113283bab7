/*
 * Builds calibration records by hand, without running a sampler, and checks what can be read back
 * from them: particles, weights, distances and trajectories by generation, and projections by id.
 * The small builders at the top derive a generation's values from its number, so a lookup that
 * lands on the wrong generation shows in the result. The later tests turn to two free functions:
 * stack_outputs joins the outputs of several runs key by key, and compute_quantiles turns such
 * stacks into a table with one row for each pair of level and date.
 */
#include "calibration/calibration_results.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

SimulationOutput output_of(core::Series series) {
  SimulationOutput out;
  out.insert_or_assign("I", std::move(series));
  return out;
}

core::Table one_column(double v) {
  core::Table t;
  t.set_column("a", core::NumberColumn{v});
  return t;
}

// A record with generations 0..n-1; generation g holds one particle a = g.
CalibrationResults record_with_generations(int n) {
  CalibrationResults r;
  r.calibration_strategy = "smc";
  // With n = 3, generation 2 holds particle 2, distance 1.0 and weight 1. Distances are half the
  // generation number, so from generation 1 on they cannot be mistaken for particles.
  for (int g = 0; g < n; ++g) {
    r.posterior_distributions.insert_or_assign(g, one_column(g));
    // Multiplying by 1.0 makes the element a double; an int variable inside the braces would be a
    // narrowing conversion.
    r.selected_trajectories.insert_or_assign(g, std::vector<SimulationOutput>{output_of({1.0 * g})});
    r.distances.insert_or_assign(g, std::vector<double>{0.5 * g});
    r.weights.insert_or_assign(g, std::vector<double>{1.0});
  }
  return r;
}

TEST(CalibrationResults, GenerationLookup) {
  const auto single = record_with_generations(1);
  EXPECT_EQ(single.get_posterior_distribution(0), single.get_posterior_distribution());
  EXPECT_THROW_MSG(single.get_weights(1), core::InvalidValueError,
                   "Generation 1 not found, possible generations are [0].");
  const auto three = record_with_generations(3);
  // Without an argument the lookup takes the last generation, here 2, so the particle is 2 and the
  // distance 0.5 * 2 = 1.0.
  EXPECT_EQ(three.get_posterior_distribution()->numbers("a"), core::NumberColumn{2});
  EXPECT_EQ(*three.get_distances(), std::vector<double>{1.0});
  EXPECT_EQ(*three.get_distances(0), std::vector<double>{0.0});
  EXPECT_THROW_MSG(three.get_selected_trajectories(5), core::InvalidValueError,
                   "Generation 5 not found, possible generations are [0, 1, 2].");
}

TEST(CalibrationResults, EmptyRecord) {
  const CalibrationResults empty;
  // Lookups by generation on an empty record give an empty result, even when a generation is
  // named, whereas a filled record throws for one it does not hold.
  EXPECT_FALSE(empty.get_posterior_distribution());
  EXPECT_FALSE(empty.get_selected_trajectories(3));
  EXPECT_FALSE(empty.get_weights());
  EXPECT_FALSE(empty.get_distances());
  EXPECT_TRUE(empty.get_calibration_trajectories().empty());
  // Projections differ from generations here: an unknown id throws even on an empty record, and
  // leaving the id out means "baseline".
  EXPECT_THROW_MSG(empty.get_projection_trajectories("x"), core::InvalidValueError, "No projections found for id x");
  EXPECT_THROW_MSG(empty.get_projection_quantiles(), core::InvalidValueError, "No projections found for id baseline");
}

TEST(CalibrationResults, CopiesShareNothingMutable) {
  auto original = record_with_generations(2);
  original.projections.insert_or_assign("forecast", std::vector<SimulationOutput>{output_of({1, 2})});
  CalibrationResults copy = original;
  // The copy is changed at three depths: a table cell, an element of a projected series, and the
  // length of a weight vector. A copy that shared any of these with the original would fail one of
  // the checks below.
  copy.posterior_distributions.at(1).numbers("a")[0] = 99;
  std::get<core::Series>(copy.projections.at("forecast")[0].at("I"))[0] = 99;
  copy.weights.at(0).push_back(3);
  EXPECT_EQ(original.get_posterior_distribution()->numbers("a"), core::NumberColumn{1});
  EXPECT_EQ(std::get<core::Series>(original.projections.at("forecast")[0].at("I")), (core::Series{1, 2}));
  EXPECT_EQ(original.weights.at(0).size(), 1u);
}

TEST(CalibrationResults, QuantileTableOfTheExample) {
  CalibrationResults r;
  r.projections.insert_or_assign(
      "baseline", std::vector<SimulationOutput>{output_of({1, 10}), output_of({2, 20}), output_of({3, 30})});
  // Sorted values are 1, 2, 3 at step 0 and 10, 20, 30 at step 1. Level 0.95 falls at position
  // 0.95 * 2 = 1.9, so interpolation gives 2 + 0.9 * 1 = 2.9 and 20 + 0.9 * 10 = 29.
  const core::Table t = r.get_projection_quantiles(std::nullopt, {0.5, 0.95});
  EXPECT_EQ(t.columns.keys(), (std::vector<std::string>{"date", "quantile", "I"}));
  // With no dates given the steps are numbered from 0. The date varies fastest, so all steps of
  // one level come before the next level.
  EXPECT_EQ(t.numbers("date"), (core::NumberColumn{0, 1, 0, 1}));
  EXPECT_EQ(t.numbers("quantile"), (core::NumberColumn{0.5, 0.5, 0.95, 0.95}));
  const auto& i = t.numbers("I");
  const double expected[] = {2, 20, 2.9, 29};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(i[k], expected[k], 1e-12) << k;

  // levels keep their given order; NaN propagates; dates are taken as given
  r.projections.at("baseline")[1] = output_of({std::nan(""), 20});
  // Only step 0 of the middle run is NaN, so step 1 keeps its numbers: 29 at level 0.95, and 10 +
  // 0.1 * 10 = 11 at level 0.05, which is row 3.
  const core::Table u = r.get_projection_quantiles(core::TextColumn{"d0", "d1"}, {0.95, 0.05});
  EXPECT_EQ(u.texts("date"), (core::TextColumn{"d0", "d1", "d0", "d1"}));
  EXPECT_EQ(u.numbers("quantile"), (core::NumberColumn{0.95, 0.95, 0.05, 0.05}));
  EXPECT_TRUE(std::isnan(u.numbers("I")[0]));
  EXPECT_NEAR(u.numbers("I")[1], 29, 1e-12);
  EXPECT_NEAR(u.numbers("I")[3], 11, 1e-12);
}

TEST(CalibrationResults, QuantileTableFiltersAndErrors) {
  StackedTrajectories stacked;
  // Two trajectories of three time steps each: rows are runs and columns are steps.
  stacked.insert_or_assign("A", core::Array2D(2, 3, 1.0));
  stacked.insert_or_assign("B", core::Array2D(2, 3, 2.0));
  // A requested name without a stack, such as Z, is skipped as long as another one matches.
  const auto only_b = compute_quantiles(stacked, std::nullopt, {0.5}, std::vector<std::string>{"B", "Z"});
  EXPECT_EQ(only_b.columns.keys(), (std::vector<std::string>{"date", "quantile", "B"}));
  // An empty filter selects everything, just as no filter would: date, quantile, A and B make 4
  // columns.
  const auto all = compute_quantiles(stacked, std::nullopt, {0.5}, std::vector<std::string>{});
  EXPECT_EQ(all.num_columns(), 4u);

  // With nothing stacked the given dates alone set the rows: 3 dates times 2 levels make 6.
  const auto bare = compute_quantiles({}, core::NumberColumn{7, 8, 9}, {0.1, 0.9}, std::nullopt);
  EXPECT_EQ(bare.columns.keys(), (std::vector<std::string>{"date", "quantile"}));
  EXPECT_EQ(bare.num_rows(), 6u);

  // Neither dates nor a selected stack is there to give the number of time steps. The same holds
  // below when the filter matches nothing.
  EXPECT_THROW(compute_quantiles({}, std::nullopt, {0.5}, std::nullopt), core::IndexError);
  EXPECT_THROW(compute_quantiles(stacked, std::nullopt, {0.5}, std::vector<std::string>{"Z"}), core::IndexError);
  EXPECT_THROW_MSG(compute_quantiles(stacked, std::nullopt, {1.5}, std::nullopt), core::InvalidValueError,
                   "Quantiles must be in the range [0, 1]");
  EXPECT_THROW_MSG(compute_quantiles(stacked, core::NumberColumn{1, 2}, {0.5}, std::nullopt), core::InvalidValueError,
                   "The quantile table has 2 dates but A has 3 time steps");
}

TEST(CalibrationResults, StackingByTheFirstOutputsKeys) {
  core::Table table;
  table.set_column("date", core::DateColumn{core::make_datetime(2024, 1, 1)});
  table.set_column("value", core::NumberColumn{4});
  SimulationOutput first;
  first.insert_or_assign("data", table);
  first.insert_or_assign("I", core::Series{1, 2});
  SimulationOutput second = first;
  // Changes the copy only, so the two tables differ in their value column and the stacked numbers
  // show which output each came from.
  std::get<core::Table>(second.at("data")).numbers("value")[0] = 6;
  const auto stacked = stack_outputs({first, second});
  EXPECT_EQ(stacked.keys(), (std::vector<std::string>{"data", "I"}));
  // A table is stacked by its value column alone; the dates do not appear.
  EXPECT_EQ(stacked.at("data").data, (std::vector<double>{4, 6}));

  SimulationOutput missing;
  missing.insert_or_assign("data", table);
  EXPECT_THROW(stack_outputs({first, missing}), core::MissingKeyError);
  SimulationOutput longer = first;
  longer.insert_or_assign("I", core::Series{1, 2, 3});
  EXPECT_THROW_MSG(stack_outputs({first, longer}), core::InvalidValueError,
                   "Cannot stack the outputs of I: output 1 has a different shape from output 0");
}

}  // namespace
}  // namespace calibration
