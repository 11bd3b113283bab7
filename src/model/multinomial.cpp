#include "model/multinomial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/binomial.hpp"
#include "core/errors.hpp"

namespace model {
namespace {

// Rounding may leave linear target probabilities that should add up to exactly 1 a hair above it;
// such a stay probability counts as zero instead of failing the run.
constexpr double kSumTolerance = 1e-12;
// Counts are held as doubles but drawn as 64-bit integers.
constexpr double kMaxTrials = 0x1p62;

void check_probability(double q, std::size_t k) {
  if (!(q >= 0.0)) {
    // fmt prints the sign of a NaN; the sign means nothing here
    throw core::InvalidValueError(
        fmt::format("Transition probabilities must be non-negative numbers, got {} for compartment {}",
                    std::isnan(q) ? std::nan("") : q, k));
  }
}

// The draw over the compartments that `each_target` visits, in ascending order. Both public forms
// share it so that they turn the same generator state into the same counts.
template <typename EachTarget>
void draw(double n, const double* rates, std::size_t stay_idx, double dt, bool linear, core::Rng& rng, double* probs,
          double* counts, LeaveCache* cache, EachTarget&& each_target) {
  if (!(n > 0.0)) {
    each_target([&](std::size_t k) { counts[k] = 0.0; });
    counts[stay_idx] = std::trunc(n);
    return;
  }
  double total = 0.0;
  each_target([&](std::size_t k) {
    const double p = rates[k] * dt;
    probs[k] = p;
    total += p;
  });
  bool valid = true;
  if (linear) {
    double stay = 1.0 - total;
    if (stay < 0.0 && stay >= -kSumTolerance) stay = 0.0;
    if (stay < 0.0) {
      throw core::InvalidValueError(
          fmt::format("Transition probabilities must not add up to more than 1, got {}", total));
    }
    probs[stay_idx] = stay;
    each_target([&](std::size_t k) { valid &= probs[k] >= 0.0; });
  } else {
    if (total <= 0.0) {
      each_target([&](std::size_t k) { counts[k] = 0.0; });
      counts[stay_idx] = std::trunc(n);
      return;
    }
    // -expm1(-H) keeps its precision when H is small, where 1 - exp(-H) would lose it.
    double leave;
    if (cache != nullptr && cache->total == total) {
      leave = cache->leave;
    } else {
      leave = -std::expm1(-total);
      if (cache != nullptr) *cache = {total, leave};
    }
    const double scale = leave / total;
    each_target([&](std::size_t k) {
      probs[k] *= scale;
      valid &= probs[k] >= 0.0;
    });
    probs[stay_idx] = 1.0 - leave;
  }
  if (!valid || !(probs[stay_idx] >= 0.0)) {
    // targets first: a bad rate shows at its own compartment rather than at the stay it spoils
    each_target([&](std::size_t k) { check_probability(probs[k], k); });
    check_probability(probs[stay_idx], stay_idx);
  }

  if (!(n < kMaxTrials)) throw core::InvalidValueError(fmt::format("Too many individuals for one draw: {}", n));
  auto remaining = static_cast<std::int64_t>(n);
  double mass = 1.0;  // probability left for the targets not yet drawn and the stay
  each_target([&](std::size_t k) {
    if (remaining == 0 || probs[k] == 0.0) {
      counts[k] = 0.0;
      return;
    }
    const double p = mass > probs[k] ? probs[k] / mass : 1.0;
    const std::int64_t moved = core::binomial(rng, remaining, p);
    counts[k] = static_cast<double>(moved);
    remaining -= moved;
    mass -= probs[k];
  });
  counts[stay_idx] = static_cast<double>(remaining);
}

}  // namespace

void multinomial_targets(double n, const double* rates, std::span<const std::size_t> targets, std::size_t stay_idx,
                         double dt, bool apply_linear_approximation, core::Rng& rng, double* probs, double* counts,
                         LeaveCache* cache) {
  draw(n, rates, stay_idx, dt, apply_linear_approximation, rng, probs, counts, cache, [&](auto&& visit) {
    for (std::size_t k : targets) visit(k);
  });
}

void multinomial_into(double n, std::span<const double> rates, std::size_t stay_idx, double dt,
                      bool apply_linear_approximation, core::Rng& rng, std::span<double> probs,
                      std::span<double> counts) {
  const std::size_t size = rates.size();
  std::fill(probs.begin(), probs.end(), 0.0);
  draw(n, rates.data(), stay_idx, dt, apply_linear_approximation, rng, probs.data(), counts.data(), nullptr,
       [&](auto&& visit) {
         for (std::size_t k = 0; k < size; ++k) {
           if (k != stay_idx) visit(k);
         }
       });
}

std::vector<double> multinomial(double n, std::span<const double> rates, std::size_t stay_idx, double dt,
                                bool apply_linear_approximation, core::Rng* rng, std::span<double> probs_out) {
  if (stay_idx >= rates.size()) {
    throw core::IndexError(fmt::format("stay_idx {} is out of range for {} compartments", stay_idx, rates.size()));
  }
  std::vector<double> own_probs;
  if (probs_out.empty()) {
    own_probs.assign(rates.size(), 0.0);
    probs_out = own_probs;
  } else if (probs_out.size() != rates.size()) {
    throw core::InvalidValueError(
        fmt::format("The probability buffer holds {} entries, expected {}", probs_out.size(), rates.size()));
  }
  core::Rng fresh = rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  std::vector<double> counts(rates.size(), 0.0);
  multinomial_into(n, rates, stay_idx, dt, apply_linear_approximation, rng == nullptr ? fresh : *rng, probs_out,
                   counts);
  return counts;
}

}  // namespace model
