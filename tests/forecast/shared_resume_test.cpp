// A shared ABC-SMC calibration that goes on from where it stood after any generation ends as the
// calibration that never stopped, whatever the number of workers before and after the stop.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "core/errors.hpp"
#include "forecast/results_codec.hpp"
#include "forecast/shared_calibration.hpp"

namespace forecast {
namespace {

using calibration::ABCSampler;
using calibration::CalibrationResults;
using calibration::SimulationOutput;
using calibration::SmcProgress;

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
    out.insert_or_assign("data", core::Series{core::normal(rng, std::get<double>(map.at("mu")), 1.0),
                                              core::normal(rng, std::get<double>(map.at("sigma")), 1.0)});
    return out;
  };
  auto distance = [](const SimulationOutput& observed, const SimulationOutput& simulated) {
    const auto& s = std::get<core::Series>(simulated.at("data"));
    const auto& o = std::get<core::Series>(observed.at("data"));
    return std::hypot(s[0] - o[0], s[1] - o[1]);
  };
  ABCSampler sampler(simulate,
                     {{"mu", calibration::Prior::uniform(-3, 6)}, {"sigma", calibration::Prior::uniform(0, 5)}}, {},
                     core::Series{1.0, 2.0}, distance);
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
  whole.on_smc_progress = [&](const SmcProgress& p) { stops.push_back(p); };
  CaptureCout quiet;
  const calibration::SharedCalibration want = run_shared_calibration(whole, "smc", kOptions, 2);
  const CalibrationResults want_projected = whole.run_projections({}, 10);
  ASSERT_EQ(stops.size(), 3u);

  for (std::size_t k = 0; k < stops.size(); ++k) {
    for (long workers : {1L, 3L}) {
      SCOPED_TRACE(testing::Message() << "after generation " << k + 1 << ", " << workers << " workers");
      EXPECT_EQ(stops[k].generations_done, static_cast<std::int64_t>(k + 1));
      EXPECT_TRUE(stops[k].record.selected_trajectories.empty());
      ABCSampler resumed = normal_sampler();
      resumed.resume_smc_from = stops[k];
      std::vector<std::int64_t> later;
      resumed.on_smc_progress = [&](const SmcProgress& p) { later.push_back(p.generations_done); };
      const calibration::SharedCalibration got = run_shared_calibration(resumed, "smc", kOptions, workers);
      EXPECT_EQ(got.simulations, want.simulations);
      EXPECT_EQ(resumed.tally.counted, want.simulations);
      // the generations run after the stop carry their outputs, as in the run that never stopped
      CalibrationResults expected = want.results;
      for (std::size_t g = 0; g <= k; ++g) expected.selected_trajectories.erase(static_cast<int>(g));
      EXPECT_EQ(machine_free(got.results), machine_free(expected));
      const CalibrationResults projected = resumed.run_projections({}, 10);
      EXPECT_EQ(projected.projection_parameters.at("baseline"), want_projected.projection_parameters.at("baseline"));
      EXPECT_EQ(projected.projections.at("baseline"), want_projected.projections.at("baseline"));
      EXPECT_EQ(later.size(), stops.size() - k - 1);
    }
  }
}

}  // namespace
}  // namespace forecast
