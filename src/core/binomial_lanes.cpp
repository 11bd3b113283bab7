#include "core/binomial_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/binomial.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace core {
namespace {

// The first proposal of BTRS for each lane of a round, with the arithmetic of binomial()'s own
// first iteration: k[i] is the proposal when the quick test accepts it and -1 otherwise, and
// shapes.proposal[i] the proposal when it lies in [0, n] and -1 otherwise (what the lanes that
// the quick test leaves take on, so that their first proposal is not worked out again). A
// proposal outside [0, n] is told by x itself: floor(x) < 0 exactly when x < 0, and
// floor(x) > n exactly when x >= n + 1 (n + 1 is exact below 2^52).
constexpr double kNotAccepted = -1.0;

// Where a round's set-ups go, per lane, for the lanes that the quick test leaves.
struct Shapes {
  double* spq;
  double* b;
  double* a;
  double* c;
  double* proposal;
};

void first_proposals_scalar(const double* nd, const double* p, const double* u, const double* v, double* k,
                            const Shapes& shapes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const detail::BtrsShape shape = detail::btrs_shape(nd[i], p[i]);
    const double us = 0.5 - std::fabs(u[i]);
    const double x = (2.0 * shape.a / us + shape.b) * u[i] + shape.c;
    const bool in_range = x >= 0.0 && x < nd[i] + 1.0;
    const bool accepted = in_range && detail::btrs_quick_accept(us, v[i], shape.b);
    k[i] = accepted ? std::floor(x) : kNotAccepted;
    shapes.proposal[i] = in_range ? std::floor(x) : kNotAccepted;
    shapes.spq[i] = shape.spq;
    shapes.b[i] = shape.b;
    shapes.a[i] = shape.a;
    shapes.c[i] = shape.c;
  }
}

#if defined(__AVX__)
constexpr std::size_t kVectorWidth = 4;

// count is a multiple of 4; the arrays are 32-byte aligned.
void first_proposals_simd(const double* nd, const double* p, const double* u, const double* v, double* k,
                          const Shapes& shapes, std::size_t count) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (std::size_t i = 0; i < count; i += 4) {
    const __m256d n_i = _mm256_load_pd(nd + i);
    const __m256d p_i = _mm256_load_pd(p + i);
    const __m256d u_i = _mm256_load_pd(u + i);
    const __m256d v_i = _mm256_load_pd(v + i);
    const __m256d q = _mm256_sub_pd(one, p_i);
    const __m256d np = _mm256_mul_pd(n_i, p_i);
    const __m256d spq = _mm256_sqrt_pd(_mm256_mul_pd(np, q));
    const __m256d b = _mm256_add_pd(_mm256_set1_pd(1.15), _mm256_mul_pd(_mm256_set1_pd(2.53), spq));
    const __m256d a = _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(-0.0873), _mm256_mul_pd(_mm256_set1_pd(0.0248), b)),
                                    _mm256_mul_pd(_mm256_set1_pd(0.01), p_i));
    const __m256d c = _mm256_add_pd(np, half);
    const __m256d us = _mm256_sub_pd(half, _mm256_andnot_pd(sign, u_i));
    const __m256d slope = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), a), us), b);
    const __m256d x = _mm256_add_pd(_mm256_mul_pd(slope, u_i), c);
    const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GE_OQ),
                                           _mm256_cmp_pd(x, _mm256_add_pd(n_i, one), _CMP_LT_OQ));
    __m256d accepted = _mm256_and_pd(in_range, _mm256_cmp_pd(us, _mm256_set1_pd(0.07), _CMP_GE_OQ));
    const __m256d quick_v = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(0.92), v_i), b);
    accepted = _mm256_and_pd(accepted, _mm256_cmp_pd(quick_v, _mm256_set1_pd(4.2), _CMP_GE_OQ));
    const __m256d floor_x = _mm256_floor_pd(x);
    _mm256_store_pd(k + i, _mm256_blendv_pd(_mm256_set1_pd(kNotAccepted), floor_x, accepted));
    _mm256_store_pd(shapes.proposal + i, _mm256_blendv_pd(_mm256_set1_pd(kNotAccepted), floor_x, in_range));
    _mm256_store_pd(shapes.spq + i, spq);
    _mm256_store_pd(shapes.b + i, b);
    _mm256_store_pd(shapes.a + i, a);
    _mm256_store_pd(shapes.c + i, c);
  }
}
#elif defined(__SSE2__)
constexpr std::size_t kVectorWidth = 2;

// count is a multiple of 2; the arrays are 16-byte aligned. SSE2 has no floor: for
// 0 <= x < 2^52, (x + 2^52) - 2^52 is x rounded to the nearest integer, less 1 where that is above x.
void first_proposals_simd(const double* nd, const double* p, const double* u, const double* v, double* k,
                          const Shapes& shapes, std::size_t count) {
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d two52 = _mm_set1_pd(0x1p52);
  for (std::size_t i = 0; i < count; i += 2) {
    const __m128d n_i = _mm_load_pd(nd + i);
    const __m128d p_i = _mm_load_pd(p + i);
    const __m128d u_i = _mm_load_pd(u + i);
    const __m128d v_i = _mm_load_pd(v + i);
    const __m128d q = _mm_sub_pd(one, p_i);
    const __m128d np = _mm_mul_pd(n_i, p_i);
    const __m128d spq = _mm_sqrt_pd(_mm_mul_pd(np, q));
    const __m128d b = _mm_add_pd(_mm_set1_pd(1.15), _mm_mul_pd(_mm_set1_pd(2.53), spq));
    const __m128d a = _mm_add_pd(_mm_add_pd(_mm_set1_pd(-0.0873), _mm_mul_pd(_mm_set1_pd(0.0248), b)),
                                 _mm_mul_pd(_mm_set1_pd(0.01), p_i));
    const __m128d c = _mm_add_pd(np, half);
    const __m128d us = _mm_sub_pd(half, _mm_andnot_pd(sign, u_i));
    const __m128d slope = _mm_add_pd(_mm_div_pd(_mm_mul_pd(_mm_set1_pd(2.0), a), us), b);
    const __m128d x = _mm_add_pd(_mm_mul_pd(slope, u_i), c);
    const __m128d in_range = _mm_and_pd(_mm_cmpge_pd(x, _mm_setzero_pd()), _mm_cmplt_pd(x, _mm_add_pd(n_i, one)));
    __m128d accepted = _mm_and_pd(in_range, _mm_cmpge_pd(us, _mm_set1_pd(0.07)));
    const __m128d quick_v = _mm_mul_pd(_mm_sub_pd(_mm_set1_pd(0.92), v_i), b);
    accepted = _mm_and_pd(accepted, _mm_cmpge_pd(quick_v, _mm_set1_pd(4.2)));
    __m128d floor_x = _mm_sub_pd(_mm_add_pd(x, two52), two52);
    floor_x = _mm_sub_pd(floor_x, _mm_and_pd(_mm_cmpgt_pd(floor_x, x), one));
    const __m128d not_accepted = _mm_set1_pd(kNotAccepted);
    _mm_store_pd(k + i, _mm_or_pd(_mm_and_pd(accepted, floor_x), _mm_andnot_pd(accepted, not_accepted)));
    _mm_store_pd(shapes.proposal + i, _mm_or_pd(_mm_and_pd(in_range, floor_x), _mm_andnot_pd(in_range, not_accepted)));
    _mm_store_pd(shapes.spq + i, spq);
    _mm_store_pd(shapes.b + i, b);
    _mm_store_pd(shapes.a + i, a);
    _mm_store_pd(shapes.c + i, c);
  }
}
#else
constexpr std::size_t kVectorWidth = 1;

void first_proposals_simd(const double* nd, const double* p, const double* u, const double* v, double* k,
                          const Shapes& shapes, std::size_t count) {
  first_proposals_scalar(nd, p, u, v, k, shapes, count);
}
#endif

// The widest kernel's vector, and a block with room for one more.
constexpr std::size_t kMaxVectorWidth = 4;
static_assert(kVectorWidth <= kMaxVectorWidth, "padding covers a vector");
constexpr std::size_t kPadded = kBinomialLaneBlock + kMaxVectorWidth;

// A round takes lanes up to this size (2^51): n + 1 and the floor of the SSE2 kernel stay exact.
constexpr double kRoundTrialsLimit = 0x1p51;

enum class Lane : unsigned char { done, round, alone };

}  // namespace

void binomial_lanes(Rng& caller_rng, const std::int64_t* n, const double* p, std::int64_t* out, std::size_t count,
                    LaneKernel kernel, BinomialMemo* const* memos) {
  // A first look, in integer operations that the compiler makes a vector at a time: a top bit set
  // in any of the trials, the probabilities' bits, or those bits plus kAboveOne (which reach the
  // top bit exactly when a probability without its sign bit is above 1 or NaN). Only -0 passes the
  // exact check that this sends there.
  constexpr std::uint64_t kAboveOne = 0x7fffffffffffffffULL - std::bit_cast<std::uint64_t>(1.0);
  std::uint64_t top_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(p[i]);
    top_bits |= static_cast<std::uint64_t>(n[i]) | bits | (bits + kAboveOne);
  }
  if ((top_bits >> 63) != 0) {
    for (std::size_t i = 0; i < count; ++i) detail::check_binomial_arguments(n[i], p[i]);
  }
  // The caller's generator worked on in a local copy and given back at the end: held by reference,
  // its state goes back to memory after every number (the draws written to `out` could be that
  // state for all the compiler knows), and a build for a processor with wide registers packs those
  // stores into vectors that the next number then waits for.
  Rng rng = caller_rng;
  constexpr std::size_t kBlock = kBinomialLaneBlock;
  static_assert(kBlock % 4 == 0, "a block fills whole vectors");
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t end = std::min(count, start + kBlock);
    // the kernel's inputs and outputs have room for a whole vector of padding past a full block
    alignas(32) double nd[kPadded], low[kPadded], u[kPadded], v[kPadded], k[kPadded];
    alignas(32) double spq[kPadded], b[kPadded], a[kPadded], c[kPadded], proposal[kPadded];
    const Shapes shapes{spq, b, a, c, proposal};
    Lane kind[kBlock];
    // slot[j] is set and read for round lanes only: clearing it for every lane would cost a
    // library call per block (the compiler makes the clearing loop one).
    unsigned char slot[kBlock], lane_of[kBlock];
    std::size_t round = 0;
    // Step 1: every rejection lane takes its pair, in lane order.
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t j = i - start;
      const std::int64_t trials = n[i];
      const double prob = p[i];
      if (trials == 0 || prob == 0.0 || prob == 1.0) {
        out[i] = prob == 1.0 ? trials : 0;
        kind[j] = Lane::done;
        continue;
      }
      const double lower = prob > 0.5 ? 1.0 - prob : prob;
      const auto trials_d = static_cast<double>(trials);
      if (trials_d * lower < kBinomialInversionLimit || !(trials_d < kRoundTrialsLimit)) {
        kind[j] = Lane::alone;
        continue;
      }
      kind[j] = Lane::round;
      slot[j] = static_cast<unsigned char>(round);
      lane_of[round] = static_cast<unsigned char>(j);
      nd[round] = trials_d;
      low[round] = lower;
      u[round] = uniform01(rng) - 0.5;
      v[round] = uniform01(rng);
      ++round;
    }
    if (round > 0) {
      // lanes that fill the last vector: any values the kernel computes without trouble
      const std::size_t width = kernel == LaneKernel::simd ? kVectorWidth : 1;
      const std::size_t padded = (round + width - 1) / width * width;
      // a vector's width of them whatever the round needs: a fixed count is written out as
      // stores, where a count known only at run time becomes library calls
      for (std::size_t j = round; j < round + kMaxVectorWidth; ++j) {
        nd[j] = 100.0;
        low[j] = 0.25;
        u[j] = 0.0;
        v[j] = 0.0;
      }
      if (kernel == LaneKernel::simd) {
        first_proposals_simd(nd, low, u, v, k, shapes, padded);
      } else {
        first_proposals_scalar(nd, low, u, v, k, shapes, padded);
      }
    }
    // Step 2: the quick acceptances written out, then lane by lane, in lane order, whatever the
    // round left (the lanes that need it listed first, so that the loop over them does not branch
    // on every lane of the block).
    for (std::size_t s = 0; s < round; ++s) {
      const std::size_t i = start + lane_of[s];
      const auto x = static_cast<std::int64_t>(k[s]);
      out[i] = p[i] > 0.5 ? n[i] - x : x;
    }
    unsigned char pending[kBlock];
    std::size_t pending_count = 0;
    for (std::size_t j = 0; j < end - start; ++j) {
      pending[pending_count] = static_cast<unsigned char>(j);
      pending_count += kind[j] == Lane::alone || (kind[j] == Lane::round && !(k[slot[j]] >= 0.0));
    }
    for (std::size_t e = 0; e < pending_count; ++e) {
      const std::size_t j = pending[e];
      const std::size_t i = start + j;
      const std::int64_t trials = n[i];
      const bool mirrored = p[i] > 0.5;
      std::int64_t x = 0;
      if (kind[j] == Lane::round) {
        const std::size_t s = slot[j];
        const detail::BtrsShape shape{spq[s], b[s], a[s], c[s]};
        x = detail::binomial_rejection_from(rng, trials, low[s], u[s], v[s], &shape, proposal[s]);
      } else {
        x = detail::binomial_lower_half(rng, trials, mirrored ? 1.0 - p[i] : p[i],
                                        memos == nullptr ? nullptr : memos[i]);
      }
      out[i] = mirrored ? trials - x : x;
    }
  }
  caller_rng = rng;
}

}  // namespace core
