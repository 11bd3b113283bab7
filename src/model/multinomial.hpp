#pragma once
// One step's split of a source compartment's individuals among the compartments, for one group.
// The draw is an exact multinomial, taken as a chain of conditional binomials over the targets
// in compartment order; whoever is left stays in the source.
#include <cstddef>
#include <span>
#include <vector>

#include "core/random.hpp"

namespace model {

// n individuals of the compartment `stay_idx`; `rates` holds one rate per compartment in events
// per individual per day (the entry at stay_idx is ignored). Writes into `counts` (one entry per
// compartment) how many move to each compartment, and at stay_idx how many stay.
//
// Exact mode: with H = sum of rate * dt over the targets, each individual leaves with probability
// 1 - exp(-H) and picks target k with probability rate_k * dt / H. Linear mode: target k with
// probability rate_k * dt, stay with the rest. `probs` (one entry per compartment) receives the
// probability vector; the step loop hands the same buffer to every call of a run.
//
// No draw and no random number when n <= 0 or NaN (then counts[stay_idx] = n truncated) or, in exact
// mode, when H <= 0. A negative or not-a-number probability, or linear target probabilities that
// add up to more than 1, throws InvalidValueError; so does an infinite n or one of 2^62 or more.
void multinomial_into(double n, std::span<const double> rates, std::size_t stay_idx, double dt,
                      bool apply_linear_approximation, core::Rng& rng, std::span<double> probs,
                      std::span<double> counts);

// The step loop's form of the same draw: only the compartments listed in `targets` (ascending,
// without stay_idx) can be reached, so only their entries of `rates` are read and only their
// entries and stay_idx's of `probs` and `counts` are written. Given the same generator state it
// draws exactly what multinomial_into draws for a rate vector that is zero off the targets.
void multinomial_targets(double n, const double* rates, std::span<const std::size_t> targets, std::size_t stay_idx,
                         double dt, bool apply_linear_approximation, core::Rng& rng, double* probs, double* counts);

// The two halves of multinomial_targets, so that the step loop can work out the probabilities of
// every group of a source before it draws any of them. multinomial_probabilities fills `probs` as
// above and `cond`: for each target, its probability given that the individual did not move to an
// earlier target. It returns false when nobody can move (exact mode, H <= 0): then no draw is made.
// multinomial_draw makes the chain of binomial draws from those conditional probabilities.
bool multinomial_probabilities(const double* rates, std::span<const std::size_t> targets, std::size_t stay_idx,
                               double dt, bool apply_linear_approximation, double* probs, double* cond);
void multinomial_draw(double n, std::span<const std::size_t> targets, std::size_t stay_idx, const double* cond,
                      core::Rng& rng, double* counts);

// The same draw returning the counts. Without a generator a fresh entropy-seeded one is used;
// without a buffer a new one is made.
std::vector<double> multinomial(double n, std::span<const double> rates, std::size_t stay_idx, double dt,
                                bool apply_linear_approximation = false, core::Rng* rng = nullptr,
                                std::span<double> probs_out = {});

}  // namespace model
