#!/usr/bin/env python3
"""Writes tests/core/pinned_random_values.inc: values of the generator and the samplers of
src/core (xoshiro256++ seeded by splitmix64, uniform01, uniform_index, standard_normal, the
exact binomial sampler and its lockstep lanes), worked out here from the published algorithms
with Python's own integers and doubles, so that a changed generator or sampler fails
tests/core/pinned_random_test.cpp.

Run from the repository root after a deliberate change to one of them, and commit both files:

    python3 tests/core/generate_pinned_random.py > tests/core/pinned_random_values.inc
"""
import math

MASK = (1 << 64) - 1


class Rng:
    def __init__(self, seed=0x9E3779B97F4A7C15):
        self.s = []
        for _ in range(4):
            seed = (seed + 0x9E3779B97F4A7C15) & MASK
            z = seed
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            self.s.append(z ^ (z >> 31))

    @staticmethod
    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & MASK

    def next(self):
        s = self.s
        result = (self.rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self.rotl(s[3], 45)
        return result


def uniform01(rng):
    return float(rng.next() >> 11) * 2.0**-53


def uniform_index(rng, n):
    m = rng.next() * n
    low = m & MASK
    if low < n:
        threshold = ((1 << 64) - n) % n
        while low < threshold:
            m = rng.next() * n
            low = m & MASK
    return m >> 64


def standard_normal(rng):
    while True:
        u = 2.0 * uniform01(rng) - 1.0
        v = 2.0 * uniform01(rng) - 1.0
        s = u * u + v * v
        if not (s >= 1.0 or s == 0.0):
            return u * math.sqrt(-2.0 * math.log(s) / s)


HALF_LOG_2PI = 0.91893853320467274178
TAIL = [math.lgamma(k + 1.0) - ((k + 0.5) * math.log(k + 1.0) - (k + 1.0) + HALF_LOG_2PI) for k in range(16)]
INVERSION_LIMIT = 10.0
NEAR_MODE = 15.0


def stirling_tail(k):
    if k < 16:
        return TAIL[int(k)]
    z = k + 1.0
    z2 = 1.0 / (z * z)
    return (1.0 / 12.0 - z2 * (1.0 / 360.0 - z2 * (1.0 / 1260.0 - z2 * (1.0 / 1680.0 - z2 / 1188.0)))) / z


def binomial_inversion(rng, n, p):
    q = 1.0 - p
    r = p / q
    g = r * float(n + 1)
    p0 = math.exp(float(n) * math.log1p(-p))
    bound = n if n < 110 else 110
    while True:
        u = uniform01(rng)
        f = p0
        x = 0
        while u >= f:
            if x >= bound:
                break
            u -= f
            x += 1
            f *= g * (1.0 / float(x)) - r
        if u < f:
            return x


def near_mode_ratio(nd, p, q, m, k):
    num = 1.0
    den = 1.0
    if k > m:
        i = m + 1.0
        while i <= k:
            num *= (nd - i + 1.0) * p
            den *= i * q
            i += 1.0
    else:
        i = k + 1.0
        while i <= m:
            num *= i * q
            den *= (nd - i + 1.0) * p
            i += 1.0
    return num, den


def far_bounds(nd, p, q, m, k, e_low, e_high):
    """Bounds of log f(k) - log f(m) from log x <= x - 1 and log x >= 1 - 1/x over the mass ratios."""
    loosen = 1e-12
    if k > m:
        d = k - m
        lower = -d * (d + 1.0 - 2.0 * e_low) / (2.0 * (nd - k + 1.0) * p)
        upper = -d * (d + 1.0 - 2.0 * e_high) / (2.0 * k * q)
    else:
        d = m - k
        lower = -(d * (d - 1.0) * 0.5 + d * e_high) / ((k + 1.0) * q)
        upper = -(d * (d - 1.0) * 0.5 + d * e_low) / ((nd - k) * p)
    return lower * (1.0 + loosen), upper * (1.0 - loosen)


def binomial_btrs(rng, n, p, first=None):
    nd = float(n)
    q = 1.0 - p
    spq = math.sqrt(nd * p * q)
    b = 1.15 + 2.53 * spq
    a = -0.0873 + 0.0248 * b + 0.01 * p
    c = nd * p + 0.5
    alpha = (2.83 + 5.1 / b) * spq
    m = math.floor((nd + 1.0) * p)
    log_r = log_m = e_low = e_high = None
    while True:
        if first is not None:
            u, v = first
            first = None
        else:
            u = uniform01(rng) - 0.5
            v = uniform01(rng)
        us = 0.5 - abs(u)
        k = float(math.floor((2.0 * a / us + b) * u + c))
        if k < 0.0 or k > nd:
            continue
        if us >= 0.07 and (0.92 - v) * b >= 4.2:
            return int(k)
        us2 = us * us
        if abs(k - m) <= NEAR_MODE:
            num, den = near_mode_ratio(nd, p, q, m, k)
            if v * alpha * us2 * den <= num * (a + b * us2):
                return int(k)
            continue
        if log_r is None:
            log_r = math.log(p / q)
            log_m = (m + 0.5) * math.log((m + 1.0) / (nd - m + 1.0)) + stirling_tail(m) + stirling_tail(nd - m)
            mean_plus_p = (nd + 1.0) * p
            e = mean_plus_p - m
            e_error = 4.0 * 2.0**-52 * mean_plus_p
            e_low = max(0.0, e - e_error)
            e_high = min(1.0, e + e_error)
        log_v = math.log(v * alpha / (a / us2 + b))
        lower, upper = far_bounds(nd, p, q, m, k, e_low, e_high)
        if log_v <= lower:
            return int(k)
        if log_v > upper:
            continue
        log_ratio = (log_m + (nd + 1.0) * math.log1p((k - m) / (nd - k + 1.0)) +
                     (k + 0.5) * math.log((nd - k + 1.0) / (k + 1.0)) + (k - m) * log_r - stirling_tail(k) -
                     stirling_tail(nd - k))
        if log_v <= log_ratio:
            return int(k)


def binomial(rng, n, p):
    if n == 0 or p == 0.0:
        return 0
    if p == 1.0:
        return n
    if p > 0.5:
        return n - binomial(rng, n, 1.0 - p)
    if float(n) * p < INVERSION_LIMIT:
        return binomial_inversion(rng, n, p)
    return binomial_btrs(rng, n, p)


LANE_BLOCK = 32
ROUND_TRIALS_LIMIT = 2.0**51


def binomial_lanes(rng, lanes):
    """Independent draws in lockstep: in each block of LANE_BLOCK lanes, every rejection lane takes
    its pair (u - 1/2, v) first, in lane order; then lane by lane, a rejection lane draws from its
    pair on (as binomial_btrs), every other lane as binomial()."""
    out = []
    for start in range(0, len(lanes), LANE_BLOCK):
        block = lanes[start:start + LANE_BLOCK]
        pairs = {}
        for j, (n, p) in enumerate(block):
            if n == 0 or p == 0.0 or p == 1.0:
                continue
            low = 1.0 - p if p > 0.5 else p
            if float(n) * low < INVERSION_LIMIT or not float(n) < ROUND_TRIALS_LIMIT:
                continue
            u = uniform01(rng) - 0.5
            pairs[j] = (u, uniform01(rng))
        for j, (n, p) in enumerate(block):
            if j in pairs:
                mirrored = p > 0.5
                x = binomial_btrs(rng, n, 1.0 - p if mirrored else p, pairs[j])
                out.append(n - x if mirrored else x)
            else:
                out.append(binomial(rng, n, p))
    return out


# (n, p): inversion, both sides of 1/2, the rejection branch from small to country-sized means.
BINOMIAL_CASES = [(0, 0.3), (7, 0.0), (7, 1.0), (20, 0.05), (1000, 0.004), (30, 0.9), (40, 0.5), (100, 0.2),
                  (2500, 0.01), (100000, 0.37), (9000000, 0.99), (1000000000, 0.09), (4611686018427387903, 1e-10)]
DRAWS_PER_CASE = 4
# Sums of many draws of the rejection branch, so that its slower acceptance tests (near the mode
# and far from it) are pinned too, not only the quick acceptance that most draws take.
SUM_CASES = [(100, 0.2), (2500, 0.01), (100000, 0.37), (9000000, 0.99), (1000000000, 0.09)]
DRAWS_PER_SUM = 2000
# A batch of lanes over two blocks: every case above, a lane of 2^51 trials, and the cases again.
LANE_CASES = BINOMIAL_CASES + SUM_CASES + [(2**51 + 5, 1e-9)] + SUM_CASES + BINOMIAL_CASES + [(12, 0.3)] * 6
LANE_BATCHES = 200


def main():
    out = ["// Written by tests/core/generate_pinned_random.py; do not edit.", ""]
    rng = Rng(20240917)
    out.append("constexpr std::uint64_t kPinnedSeed = 20240917;")
    raw = [rng.next() for _ in range(6)]
    out.append("constexpr std::uint64_t kPinnedRaw[] = {" + ", ".join("0x%016xULL" % x for x in raw) + "};")
    out.append("constexpr std::uint64_t kPinnedDefaultSeedRaw = 0x%016xULL;" % Rng().next())
    uniforms = [uniform01(rng) for _ in range(4)]
    out.append("constexpr double kPinnedUniform01[] = {" + ", ".join(float.hex(x) for x in uniforms) + "};")
    index_bounds = [6, 1000003, (1 << 63) + 7]
    indices = [uniform_index(rng, n) for n in index_bounds]
    out.append("constexpr std::uint64_t kPinnedIndexBounds[] = {" + ", ".join("%dULL" % n for n in index_bounds) +
               "};")
    out.append("constexpr std::uint64_t kPinnedIndices[] = {" + ", ".join("%dULL" % x for x in indices) + "};")
    normals = [standard_normal(rng) for _ in range(4)]
    out.append("constexpr double kPinnedNormals[] = {" + ", ".join(float.hex(x) for x in normals) + "};")
    out.append("struct PinnedBinomial {")
    out.append("  std::int64_t n;")
    out.append("  double p;")
    out.append("  std::int64_t draws[%d];" % DRAWS_PER_CASE)
    out.append("};")
    out.append("// Drawn in this order from the generator after the values above.")
    out.append("constexpr PinnedBinomial kPinnedBinomials[] = {")
    for n, p in BINOMIAL_CASES:
        draws = [binomial(rng, n, p) for _ in range(DRAWS_PER_CASE)]
        out.append("    {%dLL, %s, {%s}}," % (n, float.hex(p), ", ".join("%dLL" % x for x in draws)))
    out.append("};")
    out.append("struct PinnedBinomialSum {")
    out.append("  std::int64_t n;")
    out.append("  double p;")
    out.append("  std::int64_t sum;  // of kPinnedDrawsPerSum draws")
    out.append("};")
    out.append("constexpr int kPinnedDrawsPerSum = %d;" % DRAWS_PER_SUM)
    out.append("// Drawn after the cases above.")
    out.append("constexpr PinnedBinomialSum kPinnedBinomialSums[] = {")
    for n, p in SUM_CASES:
        total = sum(binomial(rng, n, p) for _ in range(DRAWS_PER_SUM))
        out.append("    {%dLL, %s, %dLL}," % (n, float.hex(p), total))
    out.append("};")
    out.append("struct PinnedLane {")
    out.append("  std::int64_t n;")
    out.append("  double p;")
    out.append("  std::int64_t sum;  // of the lane's draws over kPinnedLaneBatches batches")
    out.append("};")
    out.append("constexpr int kPinnedLaneBatches = %d;" % LANE_BATCHES)
    out.append("// Drawn after the sums above, all lanes of a batch in one call.")
    out.append("constexpr PinnedLane kPinnedLanes[] = {")
    totals = [0] * len(LANE_CASES)
    for _ in range(LANE_BATCHES):
        for i, x in enumerate(binomial_lanes(rng, LANE_CASES)):
            totals[i] += x
    for (n, p), total in zip(LANE_CASES, totals):
        out.append("    {%dLL, %s, %dLL}," % (n, float.hex(p), total))
    out.append("};")
    out.append("constexpr std::uint64_t kPinnedFinalState[] = {" + ", ".join("0x%016xULL" % x for x in rng.s) + "};")
    print("\n".join(out))


if __name__ == "__main__":
    main()
