#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "core/random.hpp"

namespace core {
namespace {

std::array<std::uint64_t, 4> first_draws(Rng rng) {
  std::array<std::uint64_t, 4> out{};
  for (auto& v : out) v = rng();
  return out;
}

struct Key {
  std::uint64_t seed;
  StreamPurpose purpose;
  std::uint64_t a, b;
};

TEST(Streams, SameKeyReplaysAndEveryPartOfTheKeyCounts) {
  const Key base{42, StreamPurpose::simulation, 3, 17};
  // each case changes one part of the key, or swaps the two counters
  const Key others[] = {
      {43, StreamPurpose::simulation, 3, 17}, {42, StreamPurpose::candidate, 3, 17},
      {42, StreamPurpose::simulation, 4, 17}, {42, StreamPurpose::simulation, 3, 18},
      {42, StreamPurpose::simulation, 17, 3}, {0, StreamPurpose::simulation, 0, 0},
  };
  const auto reference = first_draws(stream(base.seed, base.purpose, base.a, base.b));
  EXPECT_EQ(first_draws(stream(base.seed, base.purpose, base.a, base.b)), reference);
  for (const Key& k : others) {
    SCOPED_TRACE(std::to_string(k.seed) + "/" + std::to_string(static_cast<int>(k.purpose)) + "/" +
                 std::to_string(k.a) + "/" + std::to_string(k.b));
    EXPECT_NE(first_draws(stream(k.seed, k.purpose, k.a, k.b)), reference);
  }
}

// A recorded seed must replay with later builds: the derivation is part of the run's record.
TEST(Streams, DerivationIsPinned) {
  EXPECT_EQ(derive_seed(0, StreamPurpose::process), 0xF63EEA1E7B982C2BULL);
  EXPECT_EQ(derive_seed(20231001, StreamPurpose::simulation, 2, 999), 0xBEEC2ED5D5B13B05ULL);
}

TEST(Streams, NeighbouringKeysGiveDistinctSeeds) {
  std::set<std::uint64_t> seeds;
  for (std::uint64_t g = 0; g < 20; ++g) {
    for (std::uint64_t i = 0; i < 5000; ++i) seeds.insert(derive_seed(7, StreamPurpose::candidate, g, i));
  }
  for (std::uint64_t w = 0; w < 64; ++w) seeds.insert(derive_seed(7, StreamPurpose::worker, w));
  EXPECT_EQ(seeds.size(), 20u * 5000u + 64u);
}

// Streams of neighbouring keys are not correlated: the first draws of consecutive candidate
// streams, as uniforms, have mean 1/2 and lag-one correlation 0 (within 5 standard errors).
TEST(Streams, ConsecutiveKeysLookIndependent) {
  const int n = 200000;
  double sum = 0, sum_lag = 0, previous = 0;
  for (int i = 0; i < n; ++i) {
    Rng rng = stream(11, StreamPurpose::candidate, 0, static_cast<std::uint64_t>(i));
    const double u = uniform01(rng);
    sum += u;
    if (i > 0) sum_lag += (u - 0.5) * (previous - 0.5);
    previous = u;
  }
  const double se_mean = std::sqrt(1.0 / 12.0 / n);
  EXPECT_NEAR(sum / n, 0.5, 5 * se_mean);
  // (u - 1/2)(v - 1/2) has variance 1/144
  EXPECT_NEAR(sum_lag / (n - 1), 0.0, 5 * std::sqrt(1.0 / 144.0 / (n - 1)));
}

}  // namespace
}  // namespace core
