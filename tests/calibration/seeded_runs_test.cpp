// A seeded sampler replays: every draw of a calibration and its projections comes from the run
// seed, each simulation from a stream of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "calibration/abc_sampler.hpp"
#include "calibration/sampler_fixtures.hpp"

namespace calibration {
namespace {

// The simulation adds noise from its own generator to the sampled "a" and records the first
// number of each generator it was handed.
struct NoisySimulation {
  std::vector<std::uint64_t> first_draws;
  ABCSampler sampler(std::uint64_t seed) {
    ABCSampler s(
        [this](core::RunParameterMap map, core::Rng& rng) {
          first_draws.push_back(core::Rng(rng)());
          SimulationOutput out;
          out.insert_or_assign("data", core::Series{std::get<double>(map.at("a")) + core::normal(rng, 0.0, 0.1)});
          return out;
        },
        {{"a", Prior::uniform(0, 1)}, {"b", Prior::gamma(2, 0.5)}}, {}, core::Series{0.4});
    s.set_seed(seed);
    return s;
  }
};

struct Outcome {
  std::string posterior;
  std::vector<double> weights, distances, projected;
};

Outcome run(NoisySimulation& simulation, std::uint64_t seed, const std::string& strategy, const Options& options) {
  ABCSampler sampler = simulation.sampler(seed);
  testing::CaptureCout quiet;
  const CalibrationResults calibrated = sampler.calibrate(strategy, options);
  const CalibrationResults projected = sampler.run_projections({}, 5);
  Outcome o{
      calibrated.get_posterior_distribution()->to_csv(), *calibrated.get_weights(), *calibrated.get_distances(), {}};
  for (const auto& out : projected.projections.at("baseline")) {
    o.projected.push_back(std::get<core::Series>(out.at("data"))[0]);
  }
  return o;
}

TEST(SeededSampler, SameSeedReplaysEveryStrategyAndAnotherSeedDoesNot) {
  const struct {
    const char* strategy;
    Options options;
  } cases[] = {
      {"smc", {{"num_particles", std::int64_t{30}}, {"num_generations", std::int64_t{3}}}},
      {"rejection", {{"num_particles", std::int64_t{20}}, {"epsilon", 0.2}}},
      {"top_fraction", {{"Nsim", std::int64_t{40}}, {"top_fraction", 0.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    NoisySimulation first, second, other;
    const Outcome a = run(first, 77, c.strategy, c.options);
    const Outcome b = run(second, 77, c.strategy, c.options);
    const Outcome d = run(other, 78, c.strategy, c.options);
    EXPECT_EQ(a.posterior, b.posterior);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.distances, b.distances);
    EXPECT_EQ(a.projected, b.projected);
    EXPECT_EQ(first.first_draws, second.first_draws);
    EXPECT_NE(a.posterior, d.posterior);
    EXPECT_NE(a.projected, d.projected);
    // every simulation (calibration and projection) had a generator of its own
    EXPECT_EQ(std::set<std::uint64_t>(first.first_draws.begin(), first.first_draws.end()).size(),
              first.first_draws.size());
  }
}

}  // namespace
}  // namespace calibration
