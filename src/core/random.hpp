#pragma once
// The generator every random draw of the system uses: xoshiro256++, a small copyable value.
// Distributions are free functions taking the generator first. An absent generator is
// resolved to a fresh entropy-seeded one only at the edge (Rng::from_entropy()).
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace core {

class Rng {
 public:
  using result_type = std::uint64_t;

  explicit Rng(std::uint64_t seed = 0x9E3779B97F4A7C15ULL) { reseed(seed); }
  static Rng from_entropy();

  // Expands one 64-bit seed into the whole state with splitmix64, as the generator's authors advise.
  void reseed(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

  result_type operator()() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  const std::array<std::uint64_t, 4>& state() const { return s_; }
  // The generator whose state() this was: it goes on with the same draws (a resumed run).
  static Rng from_state(const std::array<std::uint64_t, 4>& state) {
    Rng rng;
    rng.s_ = state;
    return rng;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Uniform on [0, 1) with 53 random bits.
inline double uniform01(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Uniform on [low, high).
inline double uniform(Rng& rng, double low, double high) { return low + (high - low) * uniform01(rng); }

// Uniform integer in [0, n), unbiased (Lemire's method). n must be > 0.
std::uint64_t uniform_index(Rng& rng, std::uint64_t n);

// Streams: every generator of a run is derived from the run seed and a key that says what it is
// for, never from the order in which work happens to be done. The key is hashed with
// splitmix64's finaliser word by word and the hash expands into the state as reseed() does:
// a handful of multiplications, so a simulation's generator costs nanoseconds.
enum class StreamPurpose : std::uint64_t {
  process = 1,       // the process-wide generator (prior draws, kernels, ancestors, projections)
  simulation = 2,    // one simulation's generator, keyed by (generation, index)
  worker = 3,        // worker i of an independent parallel calibration: its own seed
  candidate = 4,     // one candidate of a shared generation, keyed by (generation, index)
  projection = 5,    // one projection simulation, keyed by (0, index)
  assimilation = 6,  // the filter of projections from filtered states (parameter draws, filter, projections)
};

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A 64-bit seed derived from `seed` and the key (purpose, a, b).
inline std::uint64_t derive_seed(std::uint64_t seed, StreamPurpose purpose, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::uint64_t h = mix64(seed + 0x9E3779B97F4A7C15ULL);
  h = mix64(h ^ (static_cast<std::uint64_t>(purpose) * 0xD1B54A32D192ED03ULL));
  h = mix64(h ^ (a + 0x8CB92BA72F3D8DD7ULL));
  return mix64(h ^ (b + 0xABC98388FB8FAC03ULL));
}

// The generator of the stream (seed, purpose, a, b).
inline Rng stream(std::uint64_t seed, StreamPurpose purpose, std::uint64_t a = 0, std::uint64_t b = 0) {
  return Rng(derive_seed(seed, purpose, a, b));
}

// A run seed drawn from the system's entropy (for runs not given one).
std::uint64_t entropy_seed();

// Standard normal draw (Marsaglia's polar method, one value per call).
double standard_normal(Rng& rng);
inline double normal(Rng& rng, double mean, double sd) { return mean + sd * standard_normal(rng); }

// The process-wide generator for prior draws, kernel proposals, ancestor choice and projections.
// Seeded from entropy on first use; a forked worker reseeds it with reseed_process_rng() (from
// entropy) or seed_process_rng() (from its run seed).
Rng& process_rng();
void reseed_process_rng();
void seed_process_rng(std::uint64_t seed);

}  // namespace core
