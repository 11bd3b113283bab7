// An ABC-SMC calibration that goes on from where it stood after any generation ends exactly as the
// calibration that never stopped: same particles, weights, distances, diagnostics and later draws.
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

// Five generations give four stops, a count the tests below rely on.
const Options kOptions = {{"num_particles", std::int64_t{25}}, {"num_generations", std::int64_t{5}}};

// Compares exactly, without tolerances, since a resumed run must repeat the same arithmetic on the
// same draws. The selected trajectories are left out because a resumed record lacks those from
// before its stop.
void expect_same_calibration(const CalibrationResults& got, const CalibrationResults& want) {
  EXPECT_EQ(got.posterior_distributions.keys(), want.posterior_distributions.keys());
  for (const auto& [g, table] : want.posterior_distributions) {
    SCOPED_TRACE(g);
    EXPECT_EQ(got.posterior_distributions.at(g), table);
    EXPECT_EQ(got.weights.at(g), want.weights.at(g));
    EXPECT_EQ(got.distances.at(g), want.distances.at(g));
  }
  EXPECT_EQ(got.diagnostics, want.diagnostics);
}

TEST(SmcResume, GoingOnAfterAnyGenerationEndsAsTheRunThatNeverStopped) {
  Fixture whole;
  ABCSampler uninterrupted = whole.sampler();
  std::vector<SmcProgress> stops;
  // The hook must be set before calibrate runs. It stores a copy of each progress, so later
  // generations cannot change an earlier stop.
  uninterrupted.on_smc_progress = [&](const SmcProgress& p) { stops.push_back(p); };
  CaptureCout quiet;
  uninterrupted.calibrate("smc", kOptions);
  // Projections run after the calibration, so comparing them also shows whether the generator was
  // left in the same place.
  const CalibrationResults want = uninterrupted.run_projections({}, 20);

  // one stop after every generation that another follows
  ASSERT_EQ(stops.size(), 4u);
  for (std::size_t k = 0; k < stops.size(); ++k) {
    SCOPED_TRACE(k);
    const SmcProgress& stop = stops[k];
    EXPECT_EQ(stop.generations_done, static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(stop.record.posterior_distributions.size(), k + 1);
    EXPECT_TRUE(stop.record.selected_trajectories.empty());  // the outputs are not carried
    std::int64_t simulations = 0;
    for (const auto& row : stop.record.diagnostics) simulations += row.simulations;
    EXPECT_EQ(stop.total_simulations, simulations);

    // The sampler's simulation and clock hold a pointer to this fixture, so it has to outlive the
    // sampler.
    Fixture part;
    part.clock = whole.clock;  // a later start: only differences of the clock count
    ABCSampler resumed = part.sampler();
    resumed.resume_smc_from = stop;
    std::vector<std::int64_t> later;
    resumed.on_smc_progress = [&](const SmcProgress& p) { later.push_back(p.generations_done); };
    resumed.calibrate("smc", kOptions);
    const CalibrationResults got = resumed.run_projections({}, 20);
    expect_same_calibration(got, want);
    EXPECT_EQ(got.projection_parameters.at("baseline"), want.projection_parameters.at("baseline"));
    // Equal states mean that the two runs also agree on whatever they would draw next.
    EXPECT_EQ(resumed.rng().state(), uninterrupted.rng().state());
    // Only stops after the resumed point are reported again: resuming at k = 0 gives three, for
    // generations 2 to 4, and at k = 3 gives none, as just the last generation remains.
    EXPECT_EQ(later.size(), stops.size() - k - 1);
    // the generations run after the stop carry their outputs again
    EXPECT_EQ(got.selected_trajectories.size(), 5 - (k + 1));
  }
}

TEST(SmcResume, NoStopIsReportedAfterTheLastGenerationOrALimit) {
  Fixture f;
  ABCSampler sampler = f.sampler();
  std::vector<std::int64_t> stops;
  sampler.on_smc_progress = [&](const SmcProgress& p) { stops.push_back(p.generations_done); };
  CaptureCout quiet;
  // the budget is met after the second generation: the calibration ends there
  Options options = kOptions;
  options.insert_or_assign("total_simulations_budget", std::int64_t{30});
  const auto record = sampler.run_smc(options);
  EXPECT_EQ(record.posterior_distributions.size(), 2u);
  // The budget of 30 covers a first generation of 25 particles but not a second of the same size.
  // The second is in the record, yet it is not reported as a stop because no generation follows
  // it.
  EXPECT_EQ(stops, (std::vector<std::int64_t>{1}));
}

TEST(SmcResume, AProgressThatDoesNotFitIsRefused) {
  Fixture f;
  ABCSampler first = f.sampler();
  std::vector<SmcProgress> stops;
  first.on_smc_progress = [&](const SmcProgress& p) { stops.push_back(p); };
  CaptureCout quiet;
  first.run_smc(kOptions);
  ASSERT_EQ(stops.size(), 4u);

  // Each case below damages a copy of a genuine stop in one respect, so the message can be tied to
  // that defect. With five generations, a usable progress has between 1 and 4 done; 0 and 5 lie
  // just outside.
  SmcProgress none = stops[0];
  none.generations_done = 0;
  SmcProgress all = stops[3];
  all.generations_done = 5;
  SmcProgress missing = stops[1];
  // Record keys count from 0 and messages from 1, so erasing key 1 is reported as generation 2.
  missing.record.weights.erase(1);
  SmcProgress other_parameter = stops[0];
  other_parameter.record.posterior_distributions.at(0).columns.erase("b");
  SmcProgress ragged = stops[0];
  // Leaves one distance fewer than there are particles and weights in the first generation.
  ragged.record.distances.at(0).pop_back();
  const struct {
    const char* name;
    SmcProgress progress;
    std::string message;
  } cases[] = {
      {"nothing done", none, "it holds 0 generations of 5"},
      {"everything done", all, "it holds 5 generations of 5"},
      {"a generation missing", missing, "generation 2 is missing"},
      {"another parameter", other_parameter, "it has no particles of b"},
      {"ragged", ragged, "generation 1 holds different numbers of particles, weights and distances"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ABCSampler sampler = f.sampler();
    sampler.resume_smc_from = c.progress;
    // The refusal comes from run_smc, not from assigning resume_smc_from, and the whole message is
    // given so that each case must fail for its own reason.
    expect_error<core::InvalidValueError>([&] { sampler.run_smc(kOptions); },
                                          "The calibration cannot go on from its checkpoint: " + c.message);
  }
}

}  // namespace
}  // namespace calibration
