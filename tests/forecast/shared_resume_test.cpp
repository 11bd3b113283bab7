// A shared calibration that goes on from where it stood at any of its progress points (ABC-SMC: after
// a generation; rejection and top fraction: at a progress line) ends as the calibration that never
// stopped, whatever the number of workers before and after the stop.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "core/errors.hpp"
#include "forecast/results_codec.hpp"
#include "forecast/shared_calibration.hpp"
#include "support/error_expectations.hpp"

namespace forecast {
namespace {

using calibration::ABCSampler;
using calibration::CalibrationResults;
using calibration::PassProgress;
using calibration::SimulationOutput;
using calibration::SmcProgress;

// Keeps the calibration's printed lines out of the test log for the life of the object; the text
// is not read. buffer_ has to be declared before old_, whose initialiser uses it.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// y ~ N(mu, 1) and N(sigma, 1) on the candidate's generator against an observed (1, 2).
ABCSampler normal_sampler() {
  auto simulate = [](core::RunParameterMap map, core::Rng& rng) {
    SimulationOutput out;
    // Elements of a braced list are evaluated from left to right, so mu's draw comes first and
    // sigma's second. As plain function arguments the order would be unspecified and the outputs
    // could differ between compilers.
    out.insert_or_assign("data", core::Series{core::normal(rng, std::get<double>(map.at("mu")), 1.0),
                                              core::normal(rng, std::get<double>(map.at("sigma")), 1.0)});
    return out;
  };
  auto distance = [](const SimulationOutput& observed, const SimulationOutput& simulated) {
    const auto& s = std::get<core::Series>(simulated.at("data"));
    const auto& o = std::get<core::Series>(observed.at("data"));
    // The straight-line distance between the two pairs: a simulated (4, 6) against the observed
    // (1, 2) gives hypot(3, 4) = 5.
    return std::hypot(s[0] - o[0], s[1] - o[1]);
  };
  ABCSampler sampler(simulate,
                     {{"mu", calibration::Prior::uniform(-3, 6)}, {"sigma", calibration::Prior::uniform(0, 5)}}, {},
                     core::Series{1.0, 2.0}, distance);
  // The whole run and the resumed ones are built here with the same seed; otherwise they could not
  // end in the same record.
  sampler.set_seed(2024);
  return sampler;
}

const calibration::Options kOptions = {
    {"num_particles", std::int64_t{40}}, {"num_generations", std::int64_t{4}}, {"verbose", false}};

// The record without what depends on the machine: seconds, and the work discarded past the
// candidates kept.
std::string machine_free(CalibrationResults record) {
  for (auto& row : record.diagnostics) {
    row.seconds = 0;
    row.discarded = 0;
  }
  return encode_calibration_results(record);
}

TEST(SharedResume, GoingOnAfterAnyGenerationWithAnyWorkerCountEndsAsTheRunThatNeverStopped) {
  ABCSampler whole = normal_sampler();
  std::vector<SmcProgress> stops;
  // Each progress point is copied, so it can serve as a starting point after the run that reported
  // it has ended.
  whole.on_smc_progress = [&](const SmcProgress& p) { stops.push_back(p); };
  CaptureCout quiet;
  const calibration::SharedCalibration want = run_shared_calibration(whole, "smc", kOptions, 2);
  // Projections are made after the calibration on the same sampler, so comparing them also shows
  // that a resumed sampler is left ready for further work.
  const CalibrationResults want_projected = whole.run_projections({}, 10);
  // Four generations give three stops: nothing is reported after the last one, as there would be
  // nothing left to resume.
  ASSERT_EQ(stops.size(), 3u);

  for (std::size_t k = 0; k < stops.size(); ++k) {
    for (long workers : {1L, 3L}) {
      SCOPED_TRACE(testing::Message() << "after generation " << k + 1 << ", " << workers << " workers");
      EXPECT_EQ(stops[k].generations_done, static_cast<std::int64_t>(k + 1));
      // The progress record leaves out the simulated outputs of the generations done, which is why
      // the expected record below has to lose them too.
      EXPECT_TRUE(stops[k].record.selected_trajectories.empty());
      ABCSampler resumed = normal_sampler();
      resumed.resume_smc_from = stops[k];
      std::vector<std::int64_t> later;
      resumed.on_smc_progress = [&](const SmcProgress& p) { later.push_back(p.generations_done); };
      const calibration::SharedCalibration got = run_shared_calibration(resumed, "smc", kOptions, workers);
      // The total includes the simulations made before the stop, not just those of the resumed
      // part.
      EXPECT_EQ(got.simulations, want.simulations);
      EXPECT_EQ(resumed.tally.counted, want.simulations);
      // the generations run after the stop carry their outputs, as in the run that never stopped
      CalibrationResults expected = want.results;
      // Generations are numbered from 0 here. For k = 1 the entries 0 and 1 are erased, and those
      // of generations 2 and 3 must still match.
      for (std::size_t g = 0; g <= k; ++g) expected.selected_trajectories.erase(static_cast<int>(g));
      EXPECT_EQ(machine_free(got.results), machine_free(expected));
      const CalibrationResults projected = resumed.run_projections({}, 10);
      EXPECT_EQ(projected.projection_parameters.at("baseline"), want_projected.projection_parameters.at("baseline"));
      EXPECT_EQ(projected.projections.at("baseline"), want_projected.projections.at("baseline"));
      // Only the remaining stops are reported again: resuming from the first of three gives two
      // more, resuming from the last gives none.
      EXPECT_EQ(later.size(), stops.size() - k - 1);
    }
  }
}

struct PassCase {
  const char* strategy;
  calibration::Options options;
};

// The refusal test picks these by position, rejection at 0 and top fraction at 1, so their order
// must stay. Both keep 30 candidates: rejection asks for 30 particles, top fraction takes 0.25 of
// 120.
const PassCase kPassCases[] = {
    {"rejection",
     {{"num_particles", std::int64_t{30}},
      {"epsilon", 1.5},
      {"progress_update_interval", std::int64_t{10}},
      {"verbose", false}}},
    {"top_fraction", {{"Nsim", std::int64_t{120}}, {"top_fraction", 0.25}, {"verbose", false}}},
};

TEST(SharedResume, GoingOnFromAnyProgressPointOfAPassEndsAsTheRunThatNeverStopped) {
  for (const auto& c : kPassCases) {
    SCOPED_TRACE(c.strategy);
    ABCSampler whole = normal_sampler();
    std::vector<PassProgress> stops;
    whole.on_pass_progress = [&](const PassProgress& p) { stops.push_back(p); };
    CaptureCout quiet;
    const calibration::SharedCalibration want = run_shared_calibration(whole, c.strategy, c.options, 2);
    const CalibrationResults want_projected = whole.run_projections({}, 10);
    // Guards the loop below: with few or no stops it would pass while testing little or nothing.
    ASSERT_GE(stops.size(), 3u);

    for (std::size_t k = 0; k < stops.size(); ++k) {
      for (long workers : {1L, 3L}) {
        SCOPED_TRACE(testing::Message() << "after simulation " << stops[k].simulations << ", " << workers
                                        << " workers");
        ABCSampler resumed = normal_sampler();
        // One field serves both strategies; the progress carries the name of the strategy that
        // wrote it, which the refusal test relies on.
        resumed.resume_pass_from = stops[k];
        std::vector<std::int64_t> later;
        resumed.on_pass_progress = [&](const PassProgress& p) { later.push_back(p.simulations); };
        const calibration::SharedCalibration got = run_shared_calibration(resumed, c.strategy, c.options, workers);
        EXPECT_EQ(got.simulations, want.simulations);
        // The sampler's own tally must agree with the returned count, earlier simulations
        // included.
        EXPECT_EQ(resumed.tally.counted, want.simulations);
        // the kept candidates' outputs, made again, are the ones the run that never stopped kept
        EXPECT_EQ(machine_free(got.results), machine_free(want.results));
        const CalibrationResults projected = resumed.run_projections({}, 10);
        EXPECT_EQ(projected.projections.at("baseline"), want_projected.projections.at("baseline"));
        EXPECT_EQ(later.size(), stops.size() - k - 1);
      }
    }
  }
}

TEST(SharedResume, APassProgressThatDoesNotFitIsRefused) {
  // The second member is the number of simulations done: 50 for the rejection pass, 120 for top
  // fraction. The vectors start empty and are filled below.
  PassProgress accepted_all{"rejection", 50, 0.0, {}, {}, {}, {}, 0, 0};
  PassProgress made_all{"top_fraction", 120, 0.0, {}, {}, {}, {}, 0, 0};
  for (std::int64_t i = 0; i < 120; ++i) {
    for (PassProgress* p : {&accepted_all, &made_all}) {
      // Rejection progress stops at 30 entries, exactly its num_particles, while the top fraction
      // one goes on to 120, its Nsim.
      if (p == &accepted_all && i >= 30) continue;
      // Each candidate adds two values, one for mu and one for sigma, so the flat list ends with
      // 60 and 240 numbers against 30 and 120 distances.
      p->values.insert(p->values.end(), {1.0, 2.0});
      p->distances.push_back(0.5);
      p->indices.push_back(i);
    }
  }
  // The first two are refused because the pass is already complete and has no work left; a
  // progress point must hold less than the full count. The third offers top fraction progress to a
  // rejection run and must fail on the strategy name.
  const struct {
    // A reference is enough, as kPassCases lives for the whole program.
    const PassCase& pass;
    PassProgress progress;
    std::string message;
  } cases[] = {
      {kPassCases[0], accepted_all, "it holds 30 accepted particles of 30"},
      {kPassCases[1], made_all, "it holds 120 simulations of 120"},
      {kPassCases[0], made_all, "it was written by a top_fraction calibration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ABCSampler sampler = normal_sampler();
    sampler.resume_pass_from = c.progress;
    CaptureCout quiet;
    // The full message is compared, fixed opening and specific reason together, so each case must
    // be refused for its own reason.
    expect_error<core::InvalidValueError>([&] { run_shared_calibration(sampler, c.pass.strategy, c.pass.options, 2); },
                                          "The calibration cannot go on from its checkpoint: " + c.message);
  }
}

}  // namespace
}  // namespace forecast
