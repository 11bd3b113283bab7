#pragma once
// Independent binomial draws made together: lane i draws Binomial(n[i], p[i]), exactly as
// binomial() would draw it, but the first proposal of every rejection lane is made for all lanes
// at once, branch-free and in SIMD registers where the processor has them, and only the lanes
// that the quick test does not accept go on one by one.
//
// The order in which the lanes use the generator is part of the result, and it is the same on
// every machine and for both kernels. The lanes are taken in blocks of kBinomialLaneBlock, in
// order; within a block:
//  1. every rejection lane (n * min(p, 1 - p) >= kBinomialInversionLimit and n < 2^51), in lane
//     order, takes two uniforms (u, v) from the generator: its first proposal;
//  2. then lane by lane, in lane order: a rejection lane whose first proposal the quick test
//     accepts is done; one it does not accept finishes its acceptance test on that pair and, if
//     the pair is rejected, goes on drawing pairs as binomial() does; every other lane draws now,
//     as binomial() draws it. Lanes with n = 0, p = 0 or p = 1 use no random numbers.
// A lane with p > 1/2 draws n - Binomial(n, 1 - p), as binomial() does. So one lane alone makes
// the draw binomial() makes, with the same generator state after it.
#include <cstddef>
#include <cstdint>

#include "core/binomial.hpp"
#include "core/random.hpp"

namespace core {

// The lanes a round of first proposals takes at most; longer batches go in blocks of this many.
inline constexpr std::size_t kBinomialLaneBlock = 32;

// How the first proposals of a round are worked out: in SIMD registers (SSE2 on any x86-64, AVX
// in a build for a processor that has it), or lane by lane in plain arithmetic. Both give the same
// bits (the same correctly rounded operations in the same order), hence the same draws; `scalar`
// is there to show that.
enum class LaneKernel { simd, scalar };

// out[i] = a draw of Binomial(n[i], p[i]) for i < count, in the generator order above. Throws
// what binomial() throws for the first lane outside the domain, before any draw. `memos`, when
// given, holds each lane's memo (or null): a caller that draws lanes of the same probability call
// after call keeps one per lane; the draws are the same with or without them.
void binomial_lanes(Rng& rng, const std::int64_t* n, const double* p, std::int64_t* out, std::size_t count,
                    LaneKernel kernel = LaneKernel::simd, BinomialMemo* const* memos = nullptr);

}  // namespace core
