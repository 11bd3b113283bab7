/*
 * Splits the individuals of one compartment among its targets for one step, through several entry
 * points over the same chain helpers. split_probabilities first yields the conditional
 * probabilities, then split_draws turns them into counts; nobody_moves takes over when there is no
 * one to move or no way out. The entry points differ in how targets are visited, either from a
 * list or as every index but stay_idx. Of these functions, only multinomial checks stay_idx and
 * the buffer length.
 */
#include "model/multinomial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/binomial.hpp"
#include "core/errors.hpp"
#include "model/multinomial_chain.hpp"

namespace model {
namespace chain {

void throw_sum_above_one(double total) {
  throw core::InvalidValueError(fmt::format("Transition probabilities must not add up to more than 1, got {}", total));
}

void throw_too_many_trials(double n) {
  throw core::InvalidValueError(fmt::format("Too many individuals for one draw: {}", n));
}

void check_probability(double q, std::size_t k) {
  // Written as a negation so that NaN, for which q >= 0.0 is false, is refused along with negative
  // values.
  if (!(q >= 0.0)) {
    // fmt prints the sign of a NaN; the sign means nothing here
    throw core::InvalidValueError(
        fmt::format("Transition probabilities must be non-negative numbers, got {} for compartment {}",
                    std::isnan(q) ? std::nan("") : q, k));
  }
}

}  // namespace chain

namespace {

using chain::nobody_moves;
using chain::split_draws;
using chain::split_probabilities;

template <typename EachTarget>
void draw(double n, const double* rates, std::size_t stay_idx, double dt, bool linear, core::Rng& rng, double* probs,
          double* counts, EachTarget&& each_target) {
  // For n <= 0 or NaN the || stops before split_probabilities, so probs is not written.
  if (!(n > 0.0) || !split_probabilities(rates, stay_idx, dt, linear, probs, counts, each_target)) {
    nobody_moves(n, stay_idx, counts, each_target);
    return;
  }
  // counts holds the conditional probabilities on entry and the drawn numbers on return, so
  // split_draws must read a target's entry before overwriting it.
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
  // Target probabilities 0.2 and 0.3 have conditional values 0.2 and 0.3 / 0.8 = 0.375: if 20 of
  // 100 take the first, the second draws from the remaining 80.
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
  // draw leaves probs untouched when n is not positive; the fill keeps an earlier call's values
  // from showing there.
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
  // from_entropy runs only when no generator is given; otherwise fresh is a placeholder that is
  // never drawn from.
  core::Rng fresh = rng == nullptr ? core::Rng::from_entropy() : core::Rng();
  std::vector<double> counts(rates.size(), 0.0);
  multinomial_into(n, rates, stay_idx, dt, apply_linear_approximation, rng == nullptr ? fresh : *rng, probs_out,
                   counts);
  return counts;
}

}  // namespace model
