#include "core/binomial_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/binomial.hpp"
#include "core/errors.hpp"
#include "support/binomial_chi_square.hpp"

namespace core {
namespace {

using test_support::chi_square;
using test_support::ChiSquare;

struct Lanes {
  std::vector<std::int64_t> n;
  std::vector<double> p;
};

// Lanes as a step of the engine gives them and beyond: means from 1e-3 to 1e8 on a log scale, p
// from 1e-7 to 0.99 on both sides of 1/2, some lanes with n = 0, p = 0 or p = 1, some with
// n of 2^51 and more (which draw one by one).
Lanes random_lanes(Rng& rng, std::size_t count) {
  Lanes lanes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t kind = uniform_index(rng, 20);
    if (kind == 0) {
      lanes.n.push_back(static_cast<std::int64_t>(uniform_index(rng, 50)));
      lanes.p.push_back(uniform_index(rng, 2) == 0 ? 0.0 : 1.0);
      continue;
    }
    if (kind == 1) {
      lanes.n.push_back((std::int64_t{1} << 51) + static_cast<std::int64_t>(uniform_index(rng, 1000)));
      lanes.p.push_back(std::pow(10.0, -14.0 + 13.0 * uniform01(rng)));
      continue;
    }
    const double mean = std::pow(10.0, -3.0 + 11.0 * uniform01(rng));
    const double small_p = std::pow(10.0, -7.0 + 6.7 * uniform01(rng));
    const double n = std::ceil(mean / small_p);
    if (n > 4e9) {
      --i;
      continue;
    }
    const double p = std::min(0.5, mean / n);
    lanes.n.push_back(static_cast<std::int64_t>(n));
    lanes.p.push_back(uniform_index(rng, 2) == 0 ? p : 1.0 - p);
  }
  return lanes;
}

// Batches of every size from 1 to 3 blocks: both kernels draw the same values and leave the
// generator in the same state, and so does a literal reading of the documented order (each
// rejection lane's pair first, then lane by lane binomial()'s own draw, a rejection lane's from its
// pair): the SIMD kernel's quick acceptances are exactly the scalar sampler's.
TEST(BinomialLanes, KernelsAndTheDocumentedOrderGiveTheSameDraws) {
  Rng lanes_rng(5150);
  for (std::size_t count = 1; count <= 3 * kBinomialLaneBlock; ++count) {
    SCOPED_TRACE("lanes " + std::to_string(count));
    for (int batch = 0; batch < 40; ++batch) {
      const Lanes lanes = random_lanes(lanes_rng, count);
      const std::uint64_t seed = lanes_rng();
      Rng simd(seed), scalar(seed), literal(seed);
      std::vector<std::int64_t> simd_out(count), scalar_out(count), literal_out(count);
      binomial_lanes(simd, lanes.n.data(), lanes.p.data(), simd_out.data(), count, LaneKernel::simd);
      binomial_lanes(scalar, lanes.n.data(), lanes.p.data(), scalar_out.data(), count, LaneKernel::scalar);
      for (std::size_t start = 0; start < count; start += kBinomialLaneBlock) {
        const std::size_t end = std::min(count, start + kBinomialLaneBlock);
        std::vector<std::pair<double, double>> pairs(end - start);
        auto rejection = [&](std::size_t i) {
          const double low = std::min(lanes.p[i], 1.0 - lanes.p[i]);
          const auto n = static_cast<double>(lanes.n[i]);
          return lanes.n[i] > 0 && low > 0.0 && n * low >= kBinomialInversionLimit && n < 0x1p51;
        };
        for (std::size_t i = start; i < end; ++i) {
          if (!rejection(i)) continue;
          const double u = uniform01(literal) - 0.5;
          pairs[i - start] = {u, uniform01(literal)};
        }
        for (std::size_t i = start; i < end; ++i) {
          if (!rejection(i)) {
            literal_out[i] = binomial(literal, lanes.n[i], lanes.p[i]);
            continue;
          }
          const bool mirrored = lanes.p[i] > 0.5;
          const auto [u, v] = pairs[i - start];
          const std::int64_t x =
              detail::binomial_rejection_from(literal, lanes.n[i], mirrored ? 1.0 - lanes.p[i] : lanes.p[i], u, v);
          literal_out[i] = mirrored ? lanes.n[i] - x : x;
        }
      }
      ASSERT_EQ(simd_out, scalar_out);
      ASSERT_EQ(simd.state(), scalar.state());
      ASSERT_EQ(simd_out, literal_out);
      ASSERT_EQ(simd.state(), literal.state());
    }
  }
}

// Memos kept from call to call, as the step loop keeps them, never change a draw: the lanes draw
// what they draw without memos, with the same generator state, whether a lane's probability is the
// one its memo holds (the mirrored one too), a new one, or one that alternates from call to call,
// and whether its memo is fresh, stale, or shared with a lane of another probability.
TEST(BinomialLanes, MemosKeptFromCallToCallChangeNoDraw) {
  struct Case {
    std::string name;
    std::vector<double> p_cycle;  // lane i's probability at call c: p_cycle[(c + i) % size]
    bool shared;                  // every lane on one memo
  };
  const Case cases[] = {
      {"steady", {0.004}, false},
      {"steady, mirrored", {0.996}, false},
      {"alternating", {0.004, 0.0005, 0.3, 0.996}, false},
      {"alternating, one memo for all", {0.004, 0.0005, 0.02}, true},
      {"changing every call", {0.001, 0.0011, 0.0012, 0.0013, 0.0014, 0.0015, 0.0016}, false},
  };
  const std::int64_t trials[] = {0, 1, 7, 40, 300, 2000, 9000, 1'000'000};
  constexpr std::size_t kLanes = std::size(trials);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BinomialMemo> memos(kLanes);
    std::vector<BinomialMemo*> lane_memos(kLanes);
    for (std::size_t i = 0; i < kLanes; ++i) lane_memos[i] = c.shared ? &memos[0] : &memos[i];
    Rng with(99), without(99);
    for (std::size_t call = 0; call < 3000; ++call) {
      std::vector<std::int64_t> n(trials, trials + kLanes), with_out(kLanes), without_out(kLanes);
      std::vector<double> p(kLanes);
      for (std::size_t i = 0; i < kLanes; ++i) p[i] = c.p_cycle[(call + i) % c.p_cycle.size()];
      binomial_lanes(with, n.data(), p.data(), with_out.data(), kLanes, LaneKernel::simd, lane_memos.data());
      binomial_lanes(without, n.data(), p.data(), without_out.data(), kLanes);
      ASSERT_EQ(with_out, without_out) << "call " << call;
    }
    EXPECT_EQ(with.state(), without.state());
  }
}

// One lane alone is binomial() itself: the same value and the same generator state after it.
TEST(BinomialLanes, OneLaneDrawsWhatBinomialDraws) {
  const std::pair<std::int64_t, double> cases[] = {
      {0, 0.3},   {17, 1.0},         {1000, 0.004}, {40, 0.5},         {2000, 0.99},
      {150, 0.3}, {1'000'000, 0.12}, {3, 0.9999},   {1LL << 52, 1e-6}, {330'000'000, 0.27},
  };
  for (const auto& [n, p] : cases) {
    SCOPED_TRACE("n=" + std::to_string(n) + " p=" + std::to_string(p));
    Rng alone(77), lane(77);
    for (int i = 0; i < 2000; ++i) {
      std::int64_t x = -1;
      binomial_lanes(lane, &n, &p, &x, 1);
      ASSERT_EQ(x, binomial(alone, n, p)) << "draw " << i;
    }
    EXPECT_EQ(lane.state(), alone.state());
  }
}

// Each lane follows its own binomial distribution, whichever lanes share its rounds: the table of
// the engine's range (as tests/core/binomial_test.cpp), drawn as two copies of its lanes in one
// batch (so the batch spans two blocks), checked per case by chi-square against the exact mass
// (failure probability 1e-4 per case for a correct sampler) and by the mean and the variance
// within 5 standard errors.
TEST(BinomialLanes, EachLaneFollowsTheExactMass) {
  const std::pair<std::int64_t, double> cases[] = {
      {12'500'000, 8e-8},   {10, 0.1},           {100, 0.05},
      {1000, 0.0099},       {1000, 0.0101},      {20, 0.5},
      {40, 0.99},           {2000, 0.99},        {150, 0.3},
      {10'000, 0.02},       {3000, 0.5},         {1'000'000, 0.004},
      {500'000, 0.12},      {5'000'000, 0.3},    {1'250'000'000, 8e-8},
      {40'000'000, 0.0002}, {330'000'000, 0.27}, {100'000'000, 0.9},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::vector<std::int64_t> n;
  std::vector<double> p;
  for (int copy = 0; copy < 2; ++copy) {
    for (const auto& [trials, prob] : cases) {
      n.push_back(trials);
      p.push_back(prob);
    }
  }
  constexpr std::int64_t kBatches = 200'000;
  std::vector<std::map<std::int64_t, std::int64_t>> counts(kCases);
  std::vector<double> sums(kCases, 0.0), sum_squares(kCases, 0.0);
  std::vector<std::int64_t> out(n.size());
  Rng rng(20261218);
  for (std::int64_t b = 0; b < kBatches; ++b) {
    binomial_lanes(rng, n.data(), p.data(), out.data(), n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      const std::size_t c = i % kCases;
      ++counts[c][out[i]];
      const double d = static_cast<double>(out[i]) - static_cast<double>(n[i]) * p[i];
      sums[c] += d;
      sum_squares[c] += d * d;
    }
  }
  for (std::size_t c = 0; c < kCases; ++c) {
    const auto [trials, prob] = cases[c];
    SCOPED_TRACE("n=" + std::to_string(trials) + " p=" + std::to_string(prob));
    const std::int64_t draws = 2 * kBatches;
    ASSERT_GE(counts[c].begin()->first, 0);
    ASSERT_LE(counts[c].rbegin()->first, trials);
    const ChiSquare chi = chi_square(counts[c], draws, trials, prob);
    EXPECT_LT(chi.statistic, chi.critical) << "bins " << chi.bins;
    const double total = static_cast<double>(draws);
    const double variance = static_cast<double>(trials) * prob * (1.0 - prob);
    const double fourth = variance * (1.0 + 3.0 * (static_cast<double>(trials) - 2.0) * prob * (1.0 - prob));
    const double sample_mean = sums[c] / total;
    const double sample_variance = sum_squares[c] / total - sample_mean * sample_mean;
    EXPECT_LT(std::fabs(sample_mean), 5.0 * std::sqrt(variance / total)) << "mean";
    EXPECT_LT(std::fabs(sample_variance - variance), 5.0 * std::sqrt((fourth - variance * variance) / total))
        << "variance " << sample_variance << " expected " << variance;
  }
}

// A lane outside the domain stops the batch before any draw, with binomial()'s message.
TEST(BinomialLanes, RefusesImpossibleLanesBeforeAnyDraw) {
  struct Case {
    std::size_t bad_lane;
    std::int64_t n;
    double p;
    std::string message;
  };
  const Case cases[] = {
      {0, -1, 0.5, "Binomial trials must be non-negative, got -1"},
      {3, 10, 1.5, "Binomial probability must be in [0, 1], got 1.5"},
      {40, 10, std::nan(""), "Binomial probability must be in [0, 1], got nan"},
      {5, 10, -0.25, "Binomial probability must be in [0, 1], got -0.25"},
      {6, 10, -3.0, "Binomial probability must be in [0, 1], got -3"},
      {7, 10, std::nextafter(1.0, 2.0), "Binomial probability must be in [0, 1], got 1.0000000000000002"},
      {33, 10, std::numeric_limits<double>::infinity(), "Binomial probability must be in [0, 1], got inf"},
      {47, 10, -std::numeric_limits<double>::infinity(), "Binomial probability must be in [0, 1], got -inf"},
      {20, std::numeric_limits<std::int64_t>::min(), 0.5,
       "Binomial trials must be non-negative, got -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::int64_t> n(48, 1000), out(48, 0);
    std::vector<double> p(48, 0.3);
    n[c.bad_lane] = c.n;
    p[c.bad_lane] = c.p;
    Rng rng(3);
    const auto before = rng.state();
    try {
      binomial_lanes(rng, n.data(), p.data(), out.data(), n.size());
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(rng.state(), before);
  }
}

// The ends of the domain are no error: p = -0 and 0 draw nobody, p = 1 everybody, and the
// neighbours of 0 and 1 draw within [0, n].
TEST(BinomialLanes, TakesTheEndsOfTheDomain) {
  const std::vector<double> p = {-0.0, 0.0, 1.0, std::nextafter(1.0, 0.0), std::nextafter(0.0, 1.0), -0.0};
  const std::vector<std::int64_t> n = {1000, 1000, 1000, 1000, 1000, 0};
  const std::vector<std::int64_t> low = {0, 0, 1000, 999, 0, 0}, high = {0, 0, 1000, 1000, 1, 0};
  std::vector<std::int64_t> out(n.size(), -1);
  Rng rng(8);
  ASSERT_NO_THROW(binomial_lanes(rng, n.data(), p.data(), out.data(), n.size()));
  for (std::size_t i = 0; i < n.size(); ++i) {
    EXPECT_GE(out[i], low[i]) << "lane " << i;
    EXPECT_LE(out[i], high[i]) << "lane " << i;
  }
}

}  // namespace
}  // namespace core
