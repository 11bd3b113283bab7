/*
 * Checks how one time step splits a source compartment's individuals over its targets, in exact
 * mode (1 - exp(-rate * dt)) and linear mode (rate * dt). step_cases supplies inputs with
 * hand-worked probabilities; the main test draws many times from one seeded generator and passes
 * pooled and per-target counts to chi-square checks built on binomial_chi_square and
 * critical_value. The other tests cover the edges: no draw when nobody can move, refused
 * probabilities, linear targets that use up the source, and agreement of the step loop's
 * one-target split with the general one.
 */
#include "model/multinomial.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "model/multinomial_chain.hpp"

namespace model {
namespace {

// Chance that a correct sampler fails one chi-square check; the seed is fixed, so the outcome
// is deterministic and this only says how unusual the seed would have to be.
constexpr double kFailureProbability = 1e-4;

// A statistic above the returned value has probability kFailureProbability. For 2 degrees of
// freedom it is -2 * ln(1e-4), about 18.42. The floor of 1 serves binomial_chi_square when pooling
// leaves a single bin: the distribution needs positive degrees of freedom, and the statistic is
// then 0 anyway.
double critical_value(int dof) {
  return boost::math::quantile(
      boost::math::complement(boost::math::chi_squared(std::max(dof, 1)), kFailureProbability));
}

// Pearson's statistic of draws of one count against Binomial(n, p), with neighbouring values
// pooled until each bin expects at least 20 draws. Returns {statistic, critical value}.
std::pair<double, double> binomial_chi_square(const std::map<std::int64_t, std::int64_t>& counts, std::int64_t draws,
                                              std::int64_t n, double p) {
  boost::math::binomial_distribution<double> dist(static_cast<double>(n), p);
  const double total = static_cast<double>(draws);
  const double mean = static_cast<double>(n) * p, sd = std::sqrt(mean * (1 - p));
  // Candidate edges lie a twentieth of a standard deviation apart, which limits the cdf calls for
  // large n. With n = 100 and p = 0.1 the deviation is 3, and 3 / 20 truncates to 0, so the floor
  // of 1 is what lets the loop below advance.
  const auto step = std::max<std::int64_t>(1, static_cast<std::int64_t>(sd / 20.0));
  // Edges are looked for within 15 deviations plus 20 of the mean, clipped to 0..n. Counts outside
  // are not lost: the first bin takes whatever lies below it and the last one runs up to n.
  const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(mean - 15 * sd - 20));
  const auto last = std::min<std::int64_t>(n, static_cast<std::int64_t>(mean + 15 * sd + 20));
  std::vector<std::int64_t> edges;
  double previous = 0.0;
  for (std::int64_t hi = first; hi < last; hi += step) {
    const double cdf = boost::math::cdf(dist, static_cast<double>(hi));
    // An edge needs 20 expected draws both in the bin it closes and in everything above it.
    // Without the second condition the final bin could be too thin for the chi-square
    // approximation.
    if ((cdf - previous) * total >= 20.0 && (1.0 - cdf) * total >= 20.0) {
      edges.push_back(hi);
      previous = cdf;
    }
  }
  // The loop stays below n, so n enters once, here, and closes the last bin.
  edges.push_back(n);
  double statistic = 0.0, lower_cdf = 0.0;
  // The map is sorted by value, so one iterator carried across the edges puts each value into
  // exactly one bin.
  auto it = counts.begin();
  for (std::int64_t hi : edges) {
    const double cdf = hi == n ? 1.0 : boost::math::cdf(dist, static_cast<double>(hi));
    const double expected = (cdf - lower_cdf) * total;
    double observed = 0.0;
    for (; it != counts.end() && it->first <= hi; ++it) observed += static_cast<double>(it->second);
    if (expected > 0.0) statistic += (observed - expected) * (observed - expected) / expected;
    lower_cdf = cdf;
  }
  // p is given rather than estimated from the draws, so only the fixed total costs a degree of
  // freedom.
  return {statistic, critical_value(static_cast<int>(edges.size()) - 1)};
}

// One input of the split with its expected outcome. Rates and probabilities are indexed by
// compartment; the rate at index stay has no effect (one case puts 123.0 there), and the
// probability at that index is the share that remains.
struct StepCase {
  std::string name;
  double n;
  std::vector<double> rates;
  std::size_t stay;
  double dt;
  bool linear;
  std::vector<double> probabilities;  // the expected probability vector, worked out by hand
};

// Exact mode gives target k the share rate_k / total of 1 - exp(-total * dt). For rates 0.1 and
// 0.3 over one day, 0.32968 leaves, split into 0.08242 and 0.24726. Linear mode uses rate_k * dt
// directly: rates 2 and 1 over a quarter day give 0.5 and 0.25, and 0.25 stays.
std::vector<StepCase> step_cases() {
  const double leave = -std::expm1(-0.4);
  const double leave_half = -std::expm1(-0.125);  // (0.05 + 0.2) * 0.5
  const double leave_big = -std::expm1(-0.75);    // (2 + 1) * 0.25
  return {
      {"exact two targets", 100, {0, 0.1, 0.3}, 0, 1.0, false, {1 - leave, 0.1 * leave / 0.4, 0.3 * leave / 0.4}},
      {"linear two targets", 100, {0, 0.1, 0.3}, 0, 1.0, true, {0.6, 0.1, 0.3}},
      {"exact one target", 100, {0.0, 0.1}, 0, 1.0, false, {std::exp(-0.1), -std::expm1(-0.1)}},
      {"linear one target", 100, {0.0, 0.1}, 0, 1.0, true, {0.9, 0.1}},
      {"exact source in the middle, half-day step",
       40,
       {0.05, 0.0, 123.0, 0.2},
       2,
       0.5,
       false,
       {0.025 * leave_half / 0.125, 0.0, 1 - leave_half, 0.1 * leave_half / 0.125}},
      {"exact large n",
       1e6,
       {2.0, 0.0, 1.0},
       1,
       0.25,
       false,
       {0.5 * leave_big / 0.75, 1 - leave_big, 0.25 * leave_big / 0.75}},
      {"linear large n", 1e6, {2.0, 0.0, 1.0}, 1, 0.25, true, {0.5, 0.25, 0.25}},
      {"exact one individual", 1, {0, 0.1, 0.3}, 0, 1.0, false, {1 - leave, 0.1 * leave / 0.4, 0.3 * leave / 0.4}},
  };
}

TEST(EngineMultinomial, WorkedExampleProbabilities) {
  const std::vector<double> rates = {0.0, 0.1, 0.3};
  // -1 is no probability, so an entry left unwritten by the call would fail the checks below.
  std::vector<double> probs(3, -1.0);
  core::Rng rng(3);
  multinomial(100, rates, 0, 1.0, false, &rng, probs);
  // The expected values are rounded to five decimals, hence a tolerance of half a unit in the
  // fifth.
  EXPECT_NEAR(probs[0], 0.67032, 5e-6);
  EXPECT_NEAR(probs[1], 0.08242, 5e-6);
  EXPECT_NEAR(probs[2], 0.24726, 5e-6);
  const std::vector<double> one = {0.0, 0.1};
  std::vector<double> probs_one(2);
  multinomial(100, one, 0, 1.0, false, &rng, probs_one);
  EXPECT_NEAR(probs_one[1], 0.09516, 5e-6);
  multinomial(100, one, 0, 1.0, true, &rng, probs_one);
  EXPECT_DOUBLE_EQ(probs_one[1], 0.1);
}

// Two checks per case: the counts pooled over all draws are one multinomial of draws * n trials,
// so they test the probability vector itself; the per-target counts test the shape of each draw.
TEST(EngineMultinomial, DrawsFollowTheStepProbabilities) {
  constexpr std::int64_t kDraws = 100'000;
  // The cases share this generator, so adding, removing or reordering a case changes the draws of
  // those after it.
  core::Rng rng(8675309);
  for (const StepCase& c : step_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.rates.size();
    std::vector<double> probs(size), counts(size), pooled(size, 0.0);
    std::vector<std::map<std::int64_t, std::int64_t>> per_target(size);
    for (std::int64_t i = 0; i < kDraws; ++i) {
      multinomial_into(c.n, c.rates, c.stay, c.dt, c.linear, rng, probs, counts);
      double sum = 0.0;
      for (std::size_t k = 0; k < size; ++k) {
        ASSERT_GE(counts[k], 0.0);
        ASSERT_EQ(counts[k], std::trunc(counts[k]));
        sum += counts[k];
        pooled[k] += counts[k];
        ++per_target[k][static_cast<std::int64_t>(counts[k])];
      }
      // Whole numbers of this size are exact in a double, so no tolerance is needed. The same goes
      // for the pooled counts, which reach at most 1e6 * 1e5 = 1e11.
      ASSERT_EQ(sum, c.n);
    }
    for (std::size_t k = 0; k < size; ++k) EXPECT_NEAR(probs[k], c.probabilities[k], 1e-15) << k;

    double statistic = 0.0;
    int categories = 0;
    const double trials = c.n * static_cast<double>(kDraws);
    for (std::size_t k = 0; k < size; ++k) {
      const double expected = trials * c.probabilities[k];
      // The quotient below would divide by zero here, so such a compartment is held to exactly no
      // arrivals and adds no degree of freedom.
      if (c.probabilities[k] == 0.0) {
        EXPECT_EQ(pooled[k], 0.0) << "compartment " << k << " is no target";
        continue;
      }
      statistic += (pooled[k] - expected) * (pooled[k] - expected) / expected;
      ++categories;
    }
    // The pooled counts add up to trials, which costs one degree of freedom: a source with two
    // targets has 3 categories and is tested with 2.
    EXPECT_LT(statistic, critical_value(categories - 1)) << "pooled counts";

    // One component of a multinomial draw is itself Binomial(n, p), so a compartment can be tested
    // alone, the source included.
    for (std::size_t k = 0; k < size; ++k) {
      if (c.probabilities[k] == 0.0) continue;
      const auto [stat, critical] =
          binomial_chi_square(per_target[k], kDraws, static_cast<std::int64_t>(c.n), c.probabilities[k]);
      EXPECT_LT(stat, critical) << "counts of compartment " << k;
    }
  }
}

// The generator must stay untouched when the source is empty or the total rate is not positive. A
// count of -3.7 comes back as -3, truncated towards zero. Rates of -0.1 and 0.05 total -0.05,
// which keeps all 50 in place instead of raising an error for the negative rate.
TEST(EngineMultinomial, NoDrawWhenNobodyCanMove) {
  struct Case {
    std::string name;
    double n;
    std::vector<double> rates;
    bool linear;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"empty source", 0, {0, 0.5}, false, {0, 0}},
      {"negative count kept as it is", -3.7, {0, 0.5}, false, {-3, 0}},
      {"all rates zero, exact", 50, {0, 0, 0}, false, {50, 0, 0}},
      {"negative total rate, exact", 50, {0, -0.1, 0.05}, false, {50, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Rng rng(11);
    // Comparing the whole state proves that no number was used, which the returned counts alone
    // could not show.
    const auto before = rng.state();
    std::vector<double> probs(c.rates.size());
    EXPECT_EQ(multinomial(c.n, c.rates, 0, 1.0, c.linear, &rng, probs), c.expected);
    EXPECT_EQ(rng.state(), before);
  }
}

// A negative or NaN entry is reported with its compartment, a linear sum above 1 with the sum. The
// exact negative case has the positive total 0.5 - 0.1 = 0.4, so it is not taken for a source that
// nobody leaves. Its expected message computes the value in a fixed order of operations because
// the printed digits show rounding in the last bits.
TEST(EngineMultinomial, RefusesImpossibleProbabilities) {
  const double leave = -std::expm1(-0.4);
  struct Case {
    std::string name;
    std::vector<double> rates;
    bool linear;
    std::string message;
  };
  const Case cases[] = {
      {"linear targets above 1",
       {0, 0.7, 0.5},
       true,
       "Transition probabilities must not add up to more than 1, got 1.2"},
      {"linear negative rate",
       {0, -0.1, 0.3},
       true,
       "Transition probabilities must be non-negative numbers, got -0.1 for compartment 1"},
      {"exact negative rate with positive total",
       {0, 0.5, -0.1},
       false,
       fmt::format("Transition probabilities must be non-negative numbers, got {} for compartment 2",
                   -0.1 * (leave / (0.5 + -0.1)))},
      {"exact not-a-number rate",
       {0, std::nan(""), 0.1},
       false,
       "Transition probabilities must be non-negative numbers, got nan for compartment 1"},
      {"linear not-a-number rate",
       {0, 0.1, std::nan("")},
       true,
       "Transition probabilities must be non-negative numbers, got nan for compartment 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Rng rng(5);
    std::vector<double> probs(c.rates.size());
    try {
      multinomial(10, c.rates, 0, 1.0, c.linear, &rng, probs);
      ADD_FAILURE() << "no error";
    } catch (const core::InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(EngineMultinomial, LinearTargetsAddingUpToOneLeaveNobody) {
  core::Rng rng(2);
  const std::vector<double> rates = {0.0, 0.7, 0.2, 0.1};  // adds up to 1 only up to rounding
  const std::vector<double> counts = multinomial(1000, rates, 0, 1.0, true, &rng);
  // In doubles 0.7 + 0.2 + 0.1 gives 0.9999999999999999, so a tiny remainder is left for the
  // source; it must not hold anybody back.
  EXPECT_EQ(counts[0], 0.0);
  EXPECT_EQ(counts[1] + counts[2] + counts[3], 1000.0);
}

// The step loop's one-target split, whole and in its two exact-mode halves, must be the general
// split of a one-target source, bit for bit, with the same failures: every rate the engine can
// meet, in both modes and at two step lengths.
TEST(EngineMultinomial, OneTargetSplitIsTheGeneralSplit) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values sit around the borders between no move, a valid probability and a refusal, with
  // both signs of zero, infinity and NaN.
  const double rates[] = {0.0, -0.0, 1e-300, 1e-17, 0.003, 0.25, 0.5,   1.0,          1.0 - 1e-13,
                          1.5, 40.0, 800.0,  1e300, inf,   -inf, -0.25, std::nan(""), -std::nan("")};
  const std::size_t target = 2, stay = 0;
  const std::vector<std::size_t> targets = {target};
  for (bool linear : {false, true}) {
    for (double dt : {1.0, 0.25}) {
      for (double rate : rates) {
        SCOPED_TRACE(fmt::format("{} dt {} rate {}", linear ? "linear" : "exact", dt, rate));
        std::vector<double> table = {0.0, 0.0, rate};
        std::vector<double> probs(3, -1.0), general(3, -1.0);
        bool general_moves = false, one_moves = false;
        // The word stands for no exception, so the message comparison also catches a failure on
        // one side only.
        std::string general_error = "none", one_error = "none";
        double one = -1.0;
        try {
          general_moves =
              multinomial_probabilities(table.data(), targets, stay, dt, linear, probs.data(), general.data());
        } catch (const core::InvalidValueError& e) {
          general_error = e.what();
        }
        try {
          one_moves = chain::split_one(rate, target, stay, dt, linear, one);
        } catch (const core::InvalidValueError& e) {
          one_error = e.what();
        }
        EXPECT_EQ(one_error, general_error);
        EXPECT_EQ(one_moves, general_moves);
        // The output value is compared only after a success that calls for a draw; otherwise the
        // flag and the message are what must agree.
        if (general_error == "none" && general_moves) {
          // Comparing bits tells 0.0 from -0.0, which == would treat as equal.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(general[target]));
        }
        if (linear) continue;
        // the exact split in its two halves, as the step loop takes it for many groups
        bool halves_move = false;
        std::string halves_error = "none";
        double halves = -1.0;
        try {
          // The leaving probability depends on rate and dt alone, and the second call turns it
          // into the target's probability. The comparison does not care which of the two throws,
          // so one try block covers both.
          const double leave = chain::split_one_leave(rate, dt);
          halves_move = chain::split_one_from_leave(rate, leave, target, stay, dt, halves);
        } catch (const core::InvalidValueError& e) {
          halves_error = e.what();
        }
        EXPECT_EQ(halves_error, general_error);
        EXPECT_EQ(halves_move, general_moves);
        if (general_error == "none" && general_moves) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(halves), std::bit_cast<std::uint64_t>(general[target]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace model
