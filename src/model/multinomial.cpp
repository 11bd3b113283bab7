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

// Both halves of a draw visit the compartments that `each_target` visits, in ascending order;
// every public form is made of them, so all turn the same generator state into the same counts.

// probs gets the step's probability vector and cond[k] the probability of moving to target k given
// not having moved to an earlier target. False when nobody can move (exact mode, H <= 0).
template <typename EachTarget>
bool split_probabilities(const double* rates, std::size_t stay_idx, double dt, bool linear, double* probs, double* cond,
                         EachTarget&& each_target) {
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
    if (total <= 0.0) return false;
    // -expm1(-H) keeps its precision when H is small, where 1 - exp(-H) would lose it.
    const double leave = -std::expm1(-total);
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
  double mass = 1.0;  // probability left for the targets not yet visited and the stay
  each_target([&](std::size_t k) {
    cond[k] = mass > probs[k] ? probs[k] / mass : 1.0;
    mass -= probs[k];
  });
  return true;
}

// The chain of conditional binomials. cond may be counts itself: each entry is read before it is
// overwritten.
template <typename EachTarget>
void split_draws(double n, std::size_t stay_idx, const double* cond, core::Rng& rng, double* counts,
                 EachTarget&& each_target) {
  if (!(n < kMaxTrials)) throw core::InvalidValueError(fmt::format("Too many individuals for one draw: {}", n));
  auto remaining = static_cast<std::int64_t>(n);
  each_target([&](std::size_t k) {
    const double p = cond[k];
    if (remaining == 0 || p == 0.0) {
      counts[k] = 0.0;
      return;
    }
    const std::int64_t moved = core::binomial(rng, remaining, p);
    counts[k] = static_cast<double>(moved);
    remaining -= moved;
  });
  counts[stay_idx] = static_cast<double>(remaining);
}

template <typename EachTarget>
void nobody_moves(double n, std::size_t stay_idx, double* counts, EachTarget&& each_target) {
  each_target([&](std::size_t k) { counts[k] = 0.0; });
  counts[stay_idx] = std::trunc(n);
}

template <typename EachTarget>
void draw(double n, const double* rates, std::size_t stay_idx, double dt, bool linear, core::Rng& rng, double* probs,
          double* counts, EachTarget&& each_target) {
  if (!(n > 0.0) || !split_probabilities(rates, stay_idx, dt, linear, probs, counts, each_target)) {
    nobody_moves(n, stay_idx, counts, each_target);
    return;
  }
  split_draws(n, stay_idx, counts, rng, counts, each_target);
}

auto over(std::span<const std::size_t> targets) {
  return [targets](auto&& visit) {
    for (std::size_t k : targets) visit(k);
  };
}

}  // namespace

bool multinomial_probabilities(const double* rates, std::span<const std::size_t> targets, std::size_t stay_idx,
                               double dt, bool apply_linear_approximation, double* probs, double* cond) {
  return split_probabilities(rates, stay_idx, dt, apply_linear_approximation, probs, cond, over(targets));
}

void multinomial_draw(double n, std::span<const std::size_t> targets, std::size_t stay_idx, const double* cond,
                      core::Rng& rng, double* counts) {
  if (!(n > 0.0)) {
    nobody_moves(n, stay_idx, counts, over(targets));
    return;
  }
  split_draws(n, stay_idx, cond, rng, counts, over(targets));
}

void multinomial_targets(double n, const double* rates, std::span<const std::size_t> targets, std::size_t stay_idx,
                         double dt, bool apply_linear_approximation, core::Rng& rng, double* probs, double* counts) {
  draw(n, rates, stay_idx, dt, apply_linear_approximation, rng, probs, counts, over(targets));
}

void multinomial_into(double n, std::span<const double> rates, std::size_t stay_idx, double dt,
                      bool apply_linear_approximation, core::Rng& rng, std::span<double> probs,
                      std::span<double> counts) {
  const std::size_t size = rates.size();
  std::fill(probs.begin(), probs.end(), 0.0);
  draw(n, rates.data(), stay_idx, dt, apply_linear_approximation, rng, probs.data(), counts.data(), [&](auto&& visit) {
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
