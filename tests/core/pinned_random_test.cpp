// The generator and the samplers against values worked out independently from the published
// algorithms by tests/core/generate_pinned_random.py (Python integers and doubles). Every seeded
// run of the system rests on these exact sequences: a change to the generator, its seeding or a
// sampler, however harmless it looks, changes them and fails here. After a deliberate change,
// update the script's algorithm and regenerate pinned_random_values.inc with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/binomial.hpp"
#include "core/binomial_lanes.hpp"
#include "core/random.hpp"

namespace core {
namespace {

#include "pinned_random_values.inc"

TEST(PinnedRandom, GeneratorAndSamplersGiveThePinnedValues) {
  Rng rng(kPinnedSeed);
  for (std::uint64_t expected : kPinnedRaw) EXPECT_EQ(rng(), expected);
  EXPECT_EQ(Rng()(), kPinnedDefaultSeedRaw) << "the default seed";
  for (double expected : kPinnedUniform01) EXPECT_EQ(uniform01(rng), expected);
  for (std::size_t i = 0; i < std::size(kPinnedIndexBounds); ++i) {
    EXPECT_EQ(uniform_index(rng, kPinnedIndexBounds[i]), kPinnedIndices[i]) << "bound " << kPinnedIndexBounds[i];
  }
  for (double expected : kPinnedNormals) EXPECT_EQ(standard_normal(rng), expected);
  for (const PinnedBinomial& c : kPinnedBinomials) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    for (std::int64_t expected : c.draws) EXPECT_EQ(binomial(rng, c.n, c.p), expected);
  }
  for (const PinnedBinomialSum& c : kPinnedBinomialSums) {
    SCOPED_TRACE("sum, n=" + std::to_string(c.n) + " p=" + std::to_string(c.p));
    std::int64_t sum = 0;
    for (int i = 0; i < kPinnedDrawsPerSum; ++i) sum += binomial(rng, c.n, c.p);
    EXPECT_EQ(sum, c.sum);
  }
  {
    constexpr std::size_t kLanes = std::size(kPinnedLanes);
    std::int64_t n[kLanes], out[kLanes], sums[kLanes] = {};
    double p[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i) {
      n[i] = kPinnedLanes[i].n;
      p[i] = kPinnedLanes[i].p;
    }
    for (int b = 0; b < kPinnedLaneBatches; ++b) {
      binomial_lanes(rng, n, p, out, kLanes);
      for (std::size_t i = 0; i < kLanes; ++i) sums[i] += out[i];
    }
    for (std::size_t i = 0; i < kLanes; ++i) EXPECT_EQ(sums[i], kPinnedLanes[i].sum) << "lane " << i;
  }
  EXPECT_EQ(rng.state()[0], kPinnedFinalState[0]);
  EXPECT_EQ(rng.state()[1], kPinnedFinalState[1]);
  EXPECT_EQ(rng.state()[2], kPinnedFinalState[2]);
  EXPECT_EQ(rng.state()[3], kPinnedFinalState[3]);
}

}  // namespace
}  // namespace core
