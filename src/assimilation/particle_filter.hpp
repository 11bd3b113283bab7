#pragma once
// A bootstrap particle filter over observation periods (weeks).
//
// Each particle carries a model state (whatever the caller's advance function keeps in it), the
// index of its parameter set and the log of its transmission multiplier. Period by period the
// filter moves each particle's multiplier one step of the random walk, lets the caller advance
// the particle's state over the period (the engine run from that state, for the forecast), weighs
// the simulated count against the observation with the negative binomial observation model and,
// when the effective sample size falls below a share of N, resamples systematically. State,
// parameters and multiplier are resampled together, so parameter sets that explain the latest
// observations multiply. A period without an observation (NaN) only advances the particles.
//
// The filter knows nothing of epidemics: the forecast layer supplies the advance function.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "assimilation/observation_model.hpp"
#include "assimilation/transmission_walk.hpp"
#include "core/random.hpp"

namespace assimilation {

struct FilterParticle {
  std::vector<double> state;  // the model state, as the advance function keeps it
  std::size_t parameter_set = 0;
  double log_multiplier = 0.0;
  std::vector<double> counts;  // the simulated count of every period so far, along its ancestry
};

struct FilterSettings {
  NegativeBinomial observation{10.0};
  TransmissionWalk walk;
  // Resample when the effective sample size falls below this share of the particles.
  double resample_below = 0.5;
};

// Moves a particle's state over period `period` with the transmission multiplier
// exp(particle.log_multiplier); returns the simulated count of that period.
using AdvanceParticle = std::function<double(FilterParticle& particle, std::size_t period, core::Rng& rng)>;

// Called after each period's weighting, before any resampling, with the normalised weights.
using WatchFilter =
    std::function<void(std::size_t period, std::span<const FilterParticle> particles, std::span<const double> weights)>;

struct FilterResult {
  // Equally weighted particles after the last period (resampled at the end when they were not).
  std::vector<FilterParticle> particles;
  double log_likelihood = 0.0;          // log p(y_1..y_T), the filter's estimate
  std::vector<double> effective_sizes;  // per period, before resampling
  std::size_t resamplings = 0;
};

// Runs the filter over `observations` (one per period, NaN for a missing one). Empty particles:
// InvalidValueError. A period at which every particle has weight zero: RuntimeError.
FilterResult run_filter(std::vector<FilterParticle> particles, std::span<const double> observations,
                        const AdvanceParticle& advance, const FilterSettings& settings, core::Rng& rng,
                        const WatchFilter& watch = {});

}  // namespace assimilation
