#pragma once
// The two halves of one group's multinomial draw, shared by the public forms (multinomial.cpp) and
// the step loop, which inlines them: all of them turn the same generator state into the same counts.
// Both halves visit the compartments that `each_target` visits, in ascending order.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/binomial.hpp"
#include "core/random.hpp"

namespace model::chain {

// Rounding may leave linear target probabilities that should add up to exactly 1 a hair above it;
// such a stay probability counts as zero instead of failing the run.
inline constexpr double kSumTolerance = 1e-12;
// Counts are held as doubles but drawn as 64-bit integers.
inline constexpr double kMaxTrials = 0x1p62;

// The arithmetic that keeps the step loop's special forms (one target, steady rates, a whole step
// batched) bit for bit equal to the general form and to the literal chain-multinomial process. Each
// statement looks like it does nothing, and for ordinary counts it does nothing; it is there for
// the signed zeros, infinities and NaNs a user's initial state or rates may hold, which the general
// form turns into what these give. Do not "simplify" them away: the step loop test against the
// literal process checks states and moves bit for bit and fails without them.
struct SameBitsAsGeneralForm {
  // A target of a group where nobody moves: the general form adds that group's zero draw to it,
  // which turns a -0 into +0.
  static void add_no_draw(double& target) { target += 0.0; }
  // The source of a group where nobody moves: the general form takes n - n from it, which is NaN
  // for an infinite or NaN count, so such a count spoils the state as the general form lets it.
  static void take_nobody(double& source, double count) { source -= count - count; }
  // The total rate of a source with one target: the general form adds the target's rate to 0,
  // which turns a -0 into +0.
  static double sum_of_one(double p) { return 0.0 + p; }
};

[[noreturn]] void throw_sum_above_one(double total);
[[noreturn]] void throw_too_many_trials(double n);
// Throws for a negative or not-a-number probability; returns otherwise.
void check_probability(double q, std::size_t k);

// probs gets the step's probability vector and cond[k] the probability of moving to target k given
// not having moved to an earlier target. False when nobody can move (exact mode, H <= 0).
template <typename EachTarget>
[[gnu::always_inline]] inline bool split_probabilities(const double* rates, std::size_t stay_idx, double dt,
                                                       bool linear, double* probs, double* cond,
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
    if (stay < 0.0) throw_sum_above_one(total);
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
    // x / 1 is x exactly: the first target skips a division
    cond[k] = mass > probs[k] ? (mass == 1.0 ? probs[k] : probs[k] / mass) : 1.0;
    mass -= probs[k];
  });
  return true;
}

// split_probabilities for a source with the single target k, with the same arithmetic, checks and
// failures, written out for one target: `rate` is that target's rate, and `cond` receives its
// conditional probability. The step loop works out the force of infection of every group at every
// step, so this form keeps the probability buffer and the visitor out of that path.
[[gnu::always_inline]] inline bool split_one(double rate, std::size_t k, std::size_t stay_idx, double dt, bool linear,
                                             double& cond) {
  const double p = rate * dt;
  const double total = SameBitsAsGeneralForm::sum_of_one(p);
  double q = p;
  double stay;
  if (linear) {
    stay = 1.0 - total;
    if (stay < 0.0 && stay >= -kSumTolerance) stay = 0.0;
    if (stay < 0.0) throw_sum_above_one(total);
  } else {
    if (total <= 0.0) return false;
    const double leave = -std::expm1(-total);
    q *= leave / total;
    stay = 1.0 - leave;
  }
  if (!(q >= 0.0) || !(stay >= 0.0)) {
    check_probability(q, k);
    check_probability(stay, stay_idx);
  }
  cond = 1.0 > q ? q : 1.0;
  return true;
}

// The exact-mode split_one in two halves, for a caller that takes the exponentials of many groups
// back to back before their divisions: split_one_leave gives the leave probability (0 when nobody
// can move), and split_one_from_leave finishes with the same arithmetic, checks and result as
// split_one(rate, k, stay_idx, dt, false, cond).
[[gnu::always_inline]] inline double split_one_leave(double rate, double dt) {
  const double total = SameBitsAsGeneralForm::sum_of_one(rate * dt);
  return total <= 0.0 ? 0.0 : -std::expm1(-total);
}

[[gnu::always_inline]] inline bool split_one_from_leave(double rate, double leave, std::size_t k, std::size_t stay_idx,
                                                        double dt, double& cond) {
  const double p = rate * dt;
  const double total = SameBitsAsGeneralForm::sum_of_one(p);
  if (total <= 0.0) return false;
  const double q = p * (leave / total);
  const double stay = 1.0 - leave;
  if (!(q >= 0.0) || !(stay >= 0.0)) {
    check_probability(q, k);
    check_probability(stay, stay_idx);
  }
  cond = 1.0 > q ? q : 1.0;
  return true;
}

// The chain of conditional binomials. cond may be counts itself: each entry is read before it is
// overwritten.
template <typename EachTarget>
void split_draws(double n, std::size_t stay_idx, const double* cond, core::Rng& rng, double* counts,
                 EachTarget&& each_target) {
  if (!(n < kMaxTrials)) throw_too_many_trials(n);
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

// A visitor over a list of ascending target rows.
template <typename Targets>
auto over(const Targets& targets) {
  return [&targets](auto&& visit) {
    for (std::size_t k : targets) visit(k);
  };
}

}  // namespace model::chain
