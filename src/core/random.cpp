#include "core/random.hpp"

#include <random>

namespace core {

namespace {
// the full 64 x 64-bit product; __extension__ keeps -Wpedantic quiet about the compiler's 128-bit type
__extension__ typedef unsigned __int128 Product;
}  // namespace

Rng Rng::from_entropy() {
  std::random_device rd;
  std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  Rng rng(seed);
  // mix in a second word so that the whole state does not hang on one 64-bit seed
  std::uint64_t extra = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  for (std::uint64_t i = 0; i < (extra & 0xF) + 1; ++i) rng();
  return rng;
}

std::uint64_t entropy_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::uint64_t uniform_index(Rng& rng, std::uint64_t n) {
  Product m = static_cast<Product>(rng()) * n;
  std::uint64_t low = static_cast<std::uint64_t>(m);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<Product>(rng()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

double standard_normal(Rng& rng) {
  double u, v, s;
  do {
    u = 2.0 * uniform01(rng) - 1.0;
    v = 2.0 * uniform01(rng) - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  return u * std::sqrt(-2.0 * std::log(s) / s);
}

Rng& process_rng() {
  static Rng rng = Rng::from_entropy();
  return rng;
}

void reseed_process_rng() { process_rng() = Rng::from_entropy(); }

void seed_process_rng(std::uint64_t seed) { process_rng() = stream(seed, StreamPurpose::process); }

}  // namespace core
