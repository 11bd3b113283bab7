// A rejection or top-fraction calibration that goes on from where it stood at any of its progress
// points ends exactly as the calibration that never stopped: same particles, weights, distances,
// simulated outputs (made again from their own streams), diagnostics and later draws.
#include <gtest/gtest.h>

#include <cmath>

#include "calibration/abc_sampler.hpp"
#include "calibration/sampler_fixtures.hpp"
#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

using testing::CaptureCout;

using Fixture = testing::ClockedSampler;

// A stops value of 0 means the number of progress points is not fixed in advance, since it depends
// on how many simulations are accepted; the exact count is then not checked.
struct StrategyCase {
  const char* strategy;
  Options options;
  std::size_t stops;  // progress points the calibration goes on after
};

const StrategyCase kCases[] = {
    // about a third of the simulations accepted; a progress point every 7 simulations
    {"rejection",
     {{"num_particles", std::int64_t{20}}, {"epsilon", 0.6}, {"progress_update_interval", std::int64_t{7}}},
     0},
    // a progress point every 9 of the 90 simulations, the last one ending the calibration
    {"top_fraction", {{"Nsim", std::int64_t{90}}, {"top_fraction", 0.2}}, 9},
};

// Compares doubles exactly, with no tolerance: a resumed calibration has to repeat the same draws,
// not merely reach a similar posterior. The projections are included because they are drawn after
// the calibration and would reveal a generator left in another state.
void expect_same_calibration(const CalibrationResults& got, const CalibrationResults& want) {
  EXPECT_EQ(got.posterior_distributions.at(0), want.posterior_distributions.at(0));
  EXPECT_EQ(got.weights.at(0), want.weights.at(0));
  EXPECT_EQ(got.distances.at(0), want.distances.at(0));
  EXPECT_EQ(got.selected_trajectories.at(0), want.selected_trajectories.at(0));
  EXPECT_EQ(got.diagnostics, want.diagnostics);
  EXPECT_EQ(got.projection_parameters.at("baseline"), want.projection_parameters.at("baseline"));
  EXPECT_EQ(got.projections.at("baseline"), want.projections.at("baseline"));
}

TEST(PassResume, GoingOnFromAnyProgressPointEndsAsTheRunThatNeverStopped) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.strategy);
    Fixture whole;
    ABCSampler uninterrupted = whole.sampler();
    std::vector<PassProgress> stops;
    // Keeps a copy of each progress report, so that the loop below can start again from any one of
    // them.
    uninterrupted.on_pass_progress = [&](const PassProgress& p) { stops.push_back(p); };
    CaptureCout quiet;
    uninterrupted.calibrate(c.strategy, c.options);
    const CalibrationResults want = uninterrupted.run_projections({}, 15);
    const std::int64_t simulations = want.diagnostics.at(0).simulations;
    if (c.stops > 0) {
      EXPECT_EQ(stops.size(), c.stops);
    }
    ASSERT_GE(stops.size(), 3u);

    for (std::size_t k = 0; k < stops.size(); ++k) {
      SCOPED_TRACE(k);
      const PassProgress& stop = stops[k];
      EXPECT_EQ(stop.strategy, c.strategy);
      EXPECT_LT(stop.simulations, simulations);
      // Parameter values are stored flat, two for each particle held, because the calibration has
      // two parameters.
      EXPECT_EQ(stop.values.size(), 2 * stop.distances.size());

      Fixture part;
      part.clock = whole.clock + 100.0;  // a later start: only differences of the clock count
      ABCSampler resumed = part.sampler();
      // Has to be set before calibrate, which goes on from this point instead of starting at
      // simulation 0.
      resumed.resume_pass_from = stop;
      std::vector<std::int64_t> later;
      resumed.on_pass_progress = [&](const PassProgress& p) { later.push_back(p.simulations); };
      resumed.calibrate(c.strategy, c.options);
      // The tally includes the simulations made before the stop, so it equals the full count
      // however late the calibration was resumed.
      EXPECT_EQ(resumed.tally.counted, simulations);
      const CalibrationResults got = resumed.run_projections({}, 15);
      expect_same_calibration(got, want);
      // Equal generator states mean that whatever is drawn afterwards also agrees, beyond the
      // results compared above.
      EXPECT_EQ(resumed.rng().state(), uninterrupted.rng().state());
      // The progress points stay where they were instead of restarting from the stop: resuming
      // from the first of 9 leaves 8 to come.
      EXPECT_EQ(later.size(), stops.size() - k - 1);
    }
  }
}

TEST(PassResume, AStopCarriesTheRejectionGuardsRuns) {
  // every distance NaN: the guard stops the calibration after 30 simulations in a row, counted
  // across a stop as without one
  Fixture f;
  ABCSampler first = f.sampler();
  first.distance_function = [](const SimulationOutput&, const SimulationOutput&) { return std::nan(""); };
  // With a limit of 30 and a progress point every 20 simulations, exactly one stop is written, at
  // 20; the guard ends the calibration before the next one at 40.
  first.fruitless_limits.nan_distances = 30;
  const Options options = {
      {"num_particles", std::int64_t{5}}, {"epsilon", 1.0}, {"progress_update_interval", std::int64_t{20}}};
  std::vector<PassProgress> stops;
  first.on_pass_progress = [&](const PassProgress& p) { stops.push_back(p); };
  CaptureCout quiet;
  EXPECT_THROW(first.run_rejection(options), core::RuntimeError);
  ASSERT_EQ(stops.size(), 1u);
  // A NaN distance counts in both runs, as NaN and as rejected.
  EXPECT_EQ(stops[0].nan_run, 20);
  EXPECT_EQ(stops[0].rejected_run, 20);

  ABCSampler resumed = f.sampler();
  resumed.distance_function = first.distance_function;
  resumed.fruitless_limits.nan_distances = 30;
  resumed.resume_pass_from = stops[0];
  EXPECT_THROW(resumed.run_rejection(options), core::RuntimeError);
  // 20 simulations from the stop plus 10 new ones. Had the runs restarted from 0, the guard would
  // have fired only at 50.
  EXPECT_EQ(resumed.tally.counted, 30);
}

TEST(PassResume, AProgressThatDoesNotFitIsRefused) {
  Fixture f;
  std::vector<PassProgress> stops;
  {
    ABCSampler first = f.sampler();
    first.on_pass_progress = [&](const PassProgress& p) { stops.push_back(p); };
    CaptureCout quiet;
    first.calibrate(kCases[0].strategy, kCases[0].options);
  }
  ASSERT_GE(stops.size(), 2u);
  // The base needs at least two accepted particles, because one of the variants below swaps their
  // indices.
  const PassProgress base = stops[1];
  ASSERT_GE(base.distances.size(), 2u);

  // Each variant below starts from this valid progress and breaks one rule, so the message shows
  // which check refused it.
  PassProgress other = base;
  other.strategy = "top_fraction";
  PassProgress short_values = base;
  short_values.values.pop_back();
  PassProgress unordered = base;
  std::swap(unordered.indices[0], unordered.indices[1]);
  PassProgress past_the_end = base;
  // Simulations are numbered from 0, so an index equal to their count is the first one that is too
  // large.
  past_the_end.indices.back() = base.simulations;
  PassProgress full = base;
  // Fills up to the 20 particles asked for while keeping the rest consistent: two values per
  // particle, and an index taken from the count before it is raised, so indices still increase
  // below it. Only the fact that nothing is left to accept is wrong.
  while (full.distances.size() < 20) {
    full.distances.push_back(0.0);
    full.values.insert(full.values.end(), {0.5, 0.5});
    full.indices.push_back(full.simulations++);
  }
  // The expected messages are built from the base, since the number of particles accepted by the
  // second stop depends on the draws.
  const std::string counts = std::to_string(base.distances.size());
  const struct {
    const char* name;
    const char* strategy;
    PassProgress progress;
    std::string message;
  } cases[] = {
      {"another strategy", "rejection", other, "it was written by a top_fraction calibration"},
      {"values missing", "rejection", short_values,
       "it holds " + counts + " distances, " + counts + " simulation indices and " +
           std::to_string(2 * base.distances.size() - 1) + " values for 2 parameters"},
      {"indices out of order", "rejection", unordered,
       "its simulation indices are not increasing below " + std::to_string(base.simulations)},
      {"index past the simulations", "rejection", past_the_end,
       "its simulation indices are not increasing below " + std::to_string(base.simulations)},
      {"every particle accepted", "rejection", full, "it holds 20 accepted particles of 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ABCSampler sampler = f.sampler();
    sampler.resume_pass_from = c.progress;
    CaptureCout quiet;
    // The strategy given here is the one being resumed; the one that wrote the progress is a field
    // of the progress itself.
    expect_error<core::InvalidValueError>([&] { sampler.calibrate(c.strategy, kCases[0].options); },
                                          "The calibration cannot go on from its checkpoint: " + c.message);
  }

  // top fraction: every simulation up to the stop, and fewer than Nsim
  std::vector<PassProgress> top_stops;
  {
    ABCSampler first = f.sampler();
    first.on_pass_progress = [&](const PassProgress& p) { top_stops.push_back(p); };
    CaptureCout quiet;
    first.calibrate(kCases[1].strategy, kCases[1].options);
  }
  ASSERT_FALSE(top_stops.empty());
  // Moves the last index and the count up together. The first stop holds simulations 0 to 8; now
  // it holds 0 to 7 and 9 out of 10, so the order is still valid but simulation 8 is missing.
  PassProgress gap = top_stops[0];
  gap.indices.back() += 1;
  gap.simulations += 1;
  // The last stop is at 81 simulations. Raising only the count to 90 also leaves the progress
  // incomplete, yet the expected message is about the count, so that check has to come first.
  PassProgress done = top_stops.back();
  done.simulations = 90;
  const struct {
    const char* name;
    PassProgress progress;
    std::string message;
  } top_cases[] = {
      {"a simulation missing", gap, "it does not hold every simulation so far"},
      {"every simulation made", done, "it holds 90 simulations of 90"},
  };
  for (const auto& c : top_cases) {
    SCOPED_TRACE(c.name);
    ABCSampler sampler = f.sampler();
    sampler.resume_pass_from = c.progress;
    CaptureCout quiet;
    expect_error<core::InvalidValueError>([&] { sampler.calibrate("top_fraction", kCases[1].options); },
                                          "The calibration cannot go on from its checkpoint: " + c.message);
  }
}

}  // namespace
}  // namespace calibration
