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

// Standard normal draw (Marsaglia's polar method, one value per call).
double standard_normal(Rng& rng);
inline double normal(Rng& rng, double mean, double sd) { return mean + sd * standard_normal(rng); }

// The process-wide generator for prior draws, kernel proposals, ancestor choice and projections.
// Seeded from entropy on first use; a forked worker reseeds it with reseed_process_rng().
Rng& process_rng();
void reseed_process_rng();

}  // namespace core
