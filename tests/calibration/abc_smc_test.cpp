/*
 * Runs the sequential strategy, in which each generation of particles is bred from the one before
 * under a new tolerance. The first generation draws from the priors. Later ones pick an ancestor
 * by weight, move it with the perturbation kernels, drop candidates outside the priors, simulate
 * the rest, keep distances below the tolerance and compute importance weights. Stopping conditions
 * are looked at between generations, and separate counters end runs that make no headway. Tests
 * that need exact distances use Script, while those about particles use SelfDistance, whose
 * distance is the parameter itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calibration/abc_sampler.hpp"
#include "calibration/sampler_fixtures.hpp"
#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace calibration {
namespace {

using testing::CaptureCout;
using testing::Script;
using testing::scripted_sampler;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A sampler whose distance is the sampled value of "a" itself; records every value simulated.
struct SelfDistance {
  // One entry per simulation that really ran. Candidates discarded before simulating leave no
  // trace here, which is what several tests count on.
  std::vector<double> seen;
  ABCSampler sampler(PriorMap priors = {{"a", Prior::uniform(0, 1)}}) {
    // The simulation captures this, so the SelfDistance object must outlive each sampler it hands
    // out and stay at the same address.
    ABCSampler s(
        [this](core::RunParameterMap map, core::Rng&) {
          const double a = std::get<double>(map.at("a"));
          seen.push_back(a);
          SimulationOutput out;
          out.insert_or_assign("d", core::Series{a});
          return out;
        },
        std::move(priors), {}, core::Series{0.0}, testing::scripted_distance);
    // A fixed seed makes the draws repeatable, so the statistical checks below give the same
    // outcome on each run.
    s.set_rng(core::Rng(7));
    return s;
  }
};

// Keeps a fixed spread whatever the generation looks like.
class FixedKernel : public DefaultPerturbationContinuous {
 public:
  FixedKernel(std::string name, double spread, double shift = 0.0)
      : DefaultPerturbationContinuous(std::move(name)), shift_(shift) {
    std = spread;
  }
  // The shift is added after the normal proposal. With shift 100 and spread 0.01, candidates land
  // near 100 above their ancestor, far outside a prior on [0, 1].
  double propose(double x, core::Rng& rng) override { return DefaultPerturbationContinuous::propose(x, rng) + shift_; }
  // Left empty so that the sampler's refit between generations cannot replace the spread set in
  // the constructor.
  void update(const core::Array2D&, std::span<const double>, const std::vector<std::string>&) override {}

 private:
  double shift_;
};

TEST(ABCSmc, PrintedLinesOfTwoGenerations) {
  Script script{{1, 3, 0.5}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // Generation 1 has an infinite tolerance and keeps distances 1 and 3. Their median, 2.0, becomes
  // the tolerance of generation 2, where 0.5 and its repeat both pass. Messages count generations
  // from 1, while the record's keys start at 0.
  const auto record = sampler.run_smc({{"num_particles", std::int64_t{2}}, {"num_generations", std::int64_t{2}}});
  EXPECT_EQ(capture.text(),
            "Starting ABC-SMC with 2 particles and 2 generations\n"
            "\nGeneration 1/2 (epsilon: inf)\n"
            "\tAccepted 2/2 (acceptance rate: 100.00%)\n"
            "\tElapsed time: 00:00:00\n"
            "\nGeneration 2/2 (epsilon: 2.000000)\n"
            "\tAccepted 2/2 (acceptance rate: 100.00%)\n"
            "\tElapsed time: 00:00:00\n");
  EXPECT_EQ(record.calibration_strategy, "smc");
  EXPECT_EQ(record.posterior_distributions.keys(), (std::vector<int>{0, 1}));
  EXPECT_EQ(*record.get_distances(0), (std::vector<double>{1, 3}));
  EXPECT_EQ(*record.get_weights(0), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(*record.get_distances(), (std::vector<double>{0.5, 0.5}));
  EXPECT_NEAR(record.get_weights()->at(0) + record.get_weights()->at(1), 1.0, 1e-15);
  EXPECT_FALSE(sampler.results);
}

TEST(ABCSmc, ElapsedTimeFormat) {
  // 3725.9 seconds is 1 hour, 2 minutes and 5.9 seconds. The fraction is cut off, not rounded, so
  // 59.999 stays at 59. Hours run on past 24 instead of wrapping into days.
  EXPECT_EQ(format_elapsed(3725.9), "01:02:05");
  EXPECT_EQ(format_elapsed(26 * 3600.0), "26:00:00");
  EXPECT_EQ(format_elapsed(59.999), "00:00:59");
  // The second argument is the time one simulation takes on the scripted clock, so a single
  // particle yields the whole elapsed time.
  Script script({0.0}, 3725.9);
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  sampler.run_smc({{"num_particles", std::int64_t{1}}, {"num_generations", std::int64_t{1}}});
  EXPECT_NE(capture.text().find("\tElapsed time: 01:02:05\n"), std::string::npos);
}

TEST(ABCSmc, ScheduleAcceptsLessOrEqualFirstThenStrictlyLess) {
  // one particle: its kernel has spread 0 and keeps proposing the same value
  Script script{{5, 2, 1.9, 0.5}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // Generation 1 accepts 5 because 5 <= 5. Generation 2 refuses 2, since 2 < 2 is false, and takes
  // 1.9. Generation 3 takes 0.5, which is below 1. That makes four simulations for three
  // particles.
  const auto record = sampler.run_smc({{"num_particles", std::int64_t{1}},
                                       {"num_generations", std::int64_t{3}},
                                       {"epsilon_schedule", std::vector<double>{5, 2, 1}},
                                       {"verbose", false}});
  EXPECT_EQ(*record.get_distances(0), std::vector<double>{5});
  EXPECT_EQ(*record.get_distances(1), std::vector<double>{1.9});
  EXPECT_EQ(*record.get_distances(2), std::vector<double>{0.5});
  EXPECT_EQ(script.calls, 4u);
  EXPECT_EQ(capture.text(), "");
}

TEST(ABCSmc, MinimumEpsilonStopsAfterTheGenerationBelowIt) {
  Script script{{0.5}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // After generation 1 the tolerance 5 is not below 3, so the run goes on. Generation 2 runs at 2,
  // and because 2 < 3 the run stops there. That generation's particles are kept, and the third
  // never starts.
  const auto record = sampler.run_smc({{"num_particles", std::int64_t{2}},
                                       {"num_generations", std::int64_t{3}},
                                       {"epsilon_schedule", std::vector<double>{5, 2, 1}},
                                       {"minimum_epsilon", std::int64_t{3}},
                                       {"verbose", false}});
  EXPECT_EQ(capture.text(), "Minimum epsilon reached\n");
  EXPECT_EQ(record.posterior_distributions.keys(), (std::vector<int>{0, 1}));

  // without a schedule the first tolerance is +inf, which is not below the minimum
  SelfDistance self;
  ABCSampler unscheduled = self.sampler();
  CaptureCout second;
  const auto full = unscheduled.run_smc({{"num_particles", std::int64_t{20}},
                                         {"num_generations", std::int64_t{2}},
                                         {"minimum_epsilon", 3.0},
                                         {"verbose", false}});
  EXPECT_EQ(full.posterior_distributions.size(), 2u);
  // ... but the second one (a median of values in [0, 1]) is
  EXPECT_EQ(second.text(), "Minimum epsilon reached\n");
}

TEST(ABCSmc, ToleranceIsTheQuantileOfThePreviousDistances) {
  Script script{{1, 2, 3, 4, 0}};
  ABCSampler sampler = scripted_sampler(script);
  CaptureCout capture;
  // The default level is the median. For distances 1 to 4 it sits at position 0.5 x 3 = 1.5 in the
  // sorted list, which interpolates to 2.5. Level 0.25 gives position 0.75 and so 1.75.
  sampler.run_smc({{"num_particles", std::int64_t{4}}, {"num_generations", std::int64_t{2}}});
  EXPECT_NE(capture.text().find("\nGeneration 2/2 (epsilon: 2.500000)\n"), std::string::npos);
  Script quarter{{1, 2, 3, 4, 0}};
  ABCSampler low = scripted_sampler(quarter);
  CaptureCout capture2;
  low.run_smc(
      {{"num_particles", std::int64_t{4}}, {"num_generations", std::int64_t{2}}, {"epsilon_quantile_level", 0.25}});
  EXPECT_NE(capture2.text().find("(epsilon: 1.750000)"), std::string::npos);
}

TEST(ABCSmc, BudgetIsCheckedBetweenGenerations) {
  SelfDistance self;
  ABCSampler sampler = self.sampler();
  CaptureCout capture;
  // After generation 1, 10 simulations do not exceed 15, so generation 2 starts and runs to its
  // end, even though it crosses the budget on the way. At least 20 simulations are then on the
  // count, and the run stops with two complete generations.
  const auto record = sampler.run_smc({{"num_particles", std::int64_t{10}},
                                       {"num_generations", std::int64_t{5}},
                                       {"total_simulations_budget", std::int64_t{15}},
                                       {"verbose", false}});
  EXPECT_EQ(capture.text(), "Total simulations budget reached\n");
  EXPECT_EQ(record.posterior_distributions.size(), 2u);
  EXPECT_GE(self.seen.size(), 20u);
}

TEST(ABCSmc, CandidatesOutsideThePriorRunNoSimulation) {
  SelfDistance self;
  ABCSampler sampler = self.sampler();
  // A spread of 5 around values in [0, 1] throws many candidates out of the prior's range.
  PerturbationMap kernels{{"a", std::make_shared<FixedKernel>("a", 5.0)}};
  CaptureCout capture;
  sampler.run_smc({{"num_particles", std::int64_t{50}},
                   {"num_generations", std::int64_t{2}},
                   {"epsilon_schedule", std::vector<double>{kInf, kInf}},
                   {"perturbations", kernels}});
  // 50 simulations per generation and no more: candidates outside the prior are redrawn before
  // simulating. They do not enter the acceptance rate either, which stays at 100%.
  EXPECT_EQ(self.seen.size(), 100u);
  for (double a : self.seen) ASSERT_TRUE(a >= 0.0 && a <= 1.0) << a;
  EXPECT_NE(capture.text().find("\nGeneration 2/2 (epsilon: inf)\n\tAccepted 50/50 (acceptance rate: 100.00%)\n"),
            std::string::npos);
}

TEST(ABCSmc, GivenKernelsAreUpdatedInPlace) {
  SelfDistance self;
  ABCSampler sampler = self.sampler();
  // The map holds shared pointers, so the run refits this very object. A caller who passes the
  // same kernels to another run starts it with the spread left by this one.
  auto kernel = std::make_shared<DefaultPerturbationContinuous>("a");
  CaptureCout capture;
  sampler.run_smc({{"num_particles", std::int64_t{30}},
                   {"num_generations", std::int64_t{2}},
                   {"perturbations", PerturbationMap{{"a", kernel}}}});
  EXPECT_NE(kernel->std, 0.1);
  EXPECT_GT(kernel->std, 0.2);  // sqrt(2) x the spread of uniform draws on [0, 1] (~0.29)
}

// The importance weight on a hand-computed case: two previous particles with unnormalised
// weights, one continuous and one discrete parameter.
TEST(ABCSmc, WeightsOfTwoPreviousParticles) {
  SelfDistance self;
  const auto prior_a = Prior::gamma(2, 0.5);
  const auto prior_k = Prior::discrete_uniform(0, 3);
  ABCSampler sampler = self.sampler({{"a", prior_a}, {"k", prior_k}});
  // Rows are particles and columns follow the order of the priors: a in column 0, k in column 1.
  core::Array2D previous(2, 2);
  previous(0, 0) = 0.2;
  previous(0, 1) = 1;
  previous(1, 0) = 0.6;
  previous(1, 1) = 2;
  // The sum is 4, not 1. A common factor in these weights divides every new weight equally and
  // vanishes when the new weights are normalised.
  const std::vector<double> previous_weights = {3.0, 1.0};
  auto continuous = std::make_shared<DefaultPerturbationContinuous>("a");
  // The generation must use this spread as it stands, since the expected values below are computed
  // with 0.3. Refitting kernels is therefore not part of _run_smc_generation.
  continuous->std = 0.3;
  auto discrete = std::make_shared<DefaultPerturbationDiscrete>("k", prior_k);
  const PerturbationMap kernels{{"a", continuous}, {"k", discrete}};

  const Generation g = sampler._run_smc_generation(previous, previous_weights, kInf, 2, kernels);
  ASSERT_EQ(g.particles.rows, 2u);
  double expected[2];
  for (int i = 0; i < 2; ++i) {
    const double a = g.particles(i, 0);
    const double k = g.particles(i, 1);
    // A new weight is the prior probability of the particle divided by the chance of reaching it
    // from the previous generation, summed over all ancestors by weight and not just the one it
    // came from.
    const double numerator = prior_a->density(a) * prior_k->mass(k);
    double denominator = 0;
    for (int j = 0; j < 2; ++j) {
      // The discrete kernel keeps its value with probability 0.7 and moves to each of the other
      // three values with 0.1, which adds up to 1 over 0 to 3.
      const double pk = k == previous(j, 1) ? 0.7 : 0.1;
      const double pa = std::exp(-0.5 * std::pow((a - previous(j, 0)) / 0.3, 2)) / (0.3 * std::sqrt(2 * M_PI));
      denominator += previous_weights[j] * pa * pk;
    }
    expected[i] = numerator / denominator;
  }
  const double sum = expected[0] + expected[1];
  EXPECT_NEAR(g.weights[0], expected[0] / sum, 1e-12);
  EXPECT_NEAR(g.weights[1], expected[1] / sum, 1e-12);
  // With an infinite tolerance each simulated candidate is accepted, so two particles take exactly
  // two simulations.
  EXPECT_EQ(g.n_simulations, 2);
  EXPECT_EQ(g.distances, (std::vector<double>{g.particles(0, 0), g.particles(1, 0)}));
}

TEST(ABCSmc, AncestorsAreChosenByWeight) {
  SelfDistance self;
  ABCSampler sampler = self.sampler();
  core::Array2D previous(3, 1);
  previous(0, 0) = 0.2;
  previous(1, 0) = 0.5;
  previous(2, 0) = 0.8;
  // A spread of 1e-9 leaves each particle practically on its ancestor, so its value tells which
  // one was picked.
  const PerturbationMap kernels{{"a", std::make_shared<FixedKernel>("a", 1e-9)}};
  const Generation g = sampler._run_smc_generation(previous, {1.0, 0.0, 3.0}, kInf, 4000, kernels);
  int near_high = 0;
  for (std::size_t r = 0; r < g.particles.rows; ++r) {
    const double a = g.particles(r, 0);
    ASSERT_TRUE(std::abs(a - 0.2) < 1e-6 || std::abs(a - 0.8) < 1e-6) << a;  // never the weight-0 particle
    near_high += std::abs(a - 0.8) < 1e-6;
  }
  // Weights 1, 0, 3 give the ancestor at 0.8 a probability of 3/4, hence about 3000 of 4000. The
  // margin is around five standard deviations.
  EXPECT_NEAR(near_high, 3000, 140);  // sd ~27
}

TEST(ABCSmc, RunsThatCanNeverFinishStopWithAClearError) {
  {
    Script script{{std::nan("")}};
    ABCSampler sampler = scripted_sampler(script);
    // NaN fails even against an infinite tolerance, so the first generation would loop without
    // end. NaN distances have a counter of their own, because the message can then point at the
    // data instead of the tolerance.
    sampler.fruitless_limits.nan_distances = 50;
    CaptureCout capture;
    EXPECT_THROW_MSG(sampler.run_smc({{"verbose", false}}), core::RuntimeError,
                     "Calibration stopped: the last 50 simulations all had a NaN distance, so none can be accepted; "
                     "the simulated output cannot be compared with the observed data (for instance, no simulated "
                     "date overlaps an observed date)");
    EXPECT_EQ(script.calls, 50u);
  }
  {
    Script script{{0.0}};
    ABCSampler sampler = scripted_sampler(script);
    sampler.fruitless_limits.rejected_simulations = 30;
    CaptureCout capture;
    // Distance 0 is above a tolerance of -1, so not even the first generation can fill. The limit
    // counts rejections in a row.
    EXPECT_THROW_MSG(sampler.run_smc({{"epsilon_schedule", std::vector<double>{-1}}, {"verbose", false}}),
                     core::RuntimeError,
                     "Calibration stopped: 30 simulations in a row were not accepted at the tolerance -1.0; no "
                     "simulation seems able to meet it");
  }
  {
    SelfDistance self;
    ABCSampler sampler = self.sampler();
    sampler.fruitless_limits.rejected_proposals = 1000;
    // Generation 1 draws from the prior and does not use the kernel, so it completes. In
    // generation 2 each candidate falls near 100 and is dropped without a simulation, which is why
    // this loop needs a limit on proposals.
    PerturbationMap kernels{{"a", std::make_shared<FixedKernel>("a", 0.01, 100.0)}};
    CaptureCout capture;
    EXPECT_THROW_MSG(sampler.run_smc({{"num_particles", std::int64_t{5}}, {"perturbations", kernels}}),
                     core::RuntimeError,
                     "Calibration stopped: 1000 candidates in a row fell outside the support of the priors; the "
                     "perturbation kernels cannot propose values that the priors allow");
    // Only the five simulations of the first generation ran; the 1000 dropped candidates cost
    // none.
    EXPECT_EQ(self.seen.size(), 5u);
  }
  {
    // a prior with invalid parameters is the likeliest cause, and the message says so
    Script script{{std::nan("")}};
    // The bounds of b are reversed, so its draws are NaN. The error then names b, while the valid
    // prior of a is left out of the message.
    ABCSampler sampler = scripted_sampler(script, {{"a", Prior::uniform(0, 1)}, {"b", Prior::uniform(1, -1)}});
    sampler.fruitless_limits.nan_distances = 5;
    CaptureCout capture;
    EXPECT_THROW_MSG(sampler.run_smc({{"verbose", false}}), core::RuntimeError,
                     "Calibration stopped: the last 5 simulations all had a NaN distance, so none can be accepted; "
                     "the simulated output cannot be compared with the observed data (for instance, no simulated "
                     "date overlaps an observed date) (the priors of b have invalid parameters and draw NaN)");
  }
  {
    // the rejection strategy without limits is bounded the same way
    Script script{{std::nan("")}};
    ABCSampler sampler = scripted_sampler(script);
    sampler.fruitless_limits.nan_distances = 20;
    CaptureCout capture;
    EXPECT_THROW(sampler.run_rejection({{"verbose", false}}), core::RuntimeError);
    EXPECT_EQ(script.calls, 20u);
  }
}

TEST(ABCSmc, AToleranceNoDistanceCanPassStopsAtOnce) {
  // every simulation gives the same distance: generation 2's tolerance is that distance, and only
  // distances below it are accepted
  struct Case {
    Options options;
    std::size_t calls;  // simulations before the stop: the first generation's alone
    std::string message;
  };
  // Generations are numbered from 1 in this text. The condition is known as soon as generation 1
  // ends, so the run stops there instead of using up the limit on rejected simulations.
  const std::string stalled =
      "Calibration stopped: every distance of generation 1 equals 3.5, the tolerance of generation 2, which accepts "
      "only distances below it; the simulations do not tell the particles apart (for instance, every simulated value "
      "is the same)";
  // The tolerance can arise in two ways. In the first case it is the median of eight equal
  // distances, 3.5. In the second the schedule supplies 3.5 itself, after 10.0 has let the first
  // five through.
  const Case cases[] = {
      {{{"num_particles", std::int64_t{8}}, {"num_generations", std::int64_t{3}}, {"verbose", false}}, 8, stalled},
      {{{"num_particles", std::int64_t{5}},
        {"num_generations", std::int64_t{2}},
        {"epsilon_schedule", std::vector<double>{10.0, 3.5}},
        {"verbose", false}},
       5,
       stalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Script script{{3.5}};
    ABCSampler sampler = scripted_sampler(script);
    CaptureCout capture;
    EXPECT_THROW_MSG(sampler.run_smc(c.options), core::RuntimeError, c.message);
    EXPECT_EQ(script.calls, c.calls);
  }
  // distances that differ leave the tolerance passable
  Script varied{{3.5, 1.0, 3.5, 2.0}};
  ABCSampler sampler = scripted_sampler(varied);
  // Should the tolerance become impassable after all, this limit ends the run with an exception
  // instead of a hang.
  sampler.fruitless_limits.rejected_simulations = 1000;
  CaptureCout capture;
  EXPECT_NO_THROW(
      sampler.run_smc({{"num_particles", std::int64_t{2}}, {"num_generations", std::int64_t{2}}, {"verbose", false}}));
}

TEST(ABCSmc, KernelAndScheduleErrors) {
  SelfDistance self;
  ABCSampler sampler = self.sampler({{"a", Prior::uniform(0, 1)}, {"b", Prior::uniform(0, 1)}});
  CaptureCout capture;
  // Each case copies these options and changes one thing, so the error raised can be traced to
  // that change.
  const Options base{{"num_particles", std::int64_t{5}}, {"num_generations", std::int64_t{2}}, {"verbose", false}};
  Options missing = base;
  // Once a kernel map is given it must cover every parameter. No default is filled in for b.
  missing.insert_or_assign("perturbations",
                           PerturbationMap{{"a", std::make_shared<DefaultPerturbationContinuous>("a")}});
  EXPECT_THROW_MSG(sampler.run_smc(missing), core::MissingKeyError, "'b'");
  Options misnamed = base;
  // The map key a is right, but the kernel's own name is looked up among the parameters too, so
  // key and name have to agree.
  misnamed.insert_or_assign("perturbations",
                            PerturbationMap{{"a", std::make_shared<DefaultPerturbationContinuous>("zzz")},
                                            {"b", std::make_shared<DefaultPerturbationContinuous>("b")}});
  EXPECT_THROW_MSG(sampler.run_smc(misnamed), core::InvalidValueError, "'zzz' is not in list");
  Options short_schedule = base;
  // One tolerance for two generations: a schedule that is too short is an error, and the run does
  // not fall back to the quantile rule.
  short_schedule.insert_or_assign("epsilon_schedule", std::vector<double>{kInf});
  EXPECT_THROW_MSG(sampler.run_smc(short_schedule), core::IndexError,
                   "epsilon_schedule has no tolerance for generation 2 (it holds 1)");
}

}  // namespace
}  // namespace calibration
