#include "assimilation/particle_filter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "assimilation/resampling.hpp"
#include "core/errors.hpp"

namespace assimilation {

namespace {

std::vector<FilterParticle> resampled(const std::vector<FilterParticle>& particles, std::span<const double> weights,
                                      core::Rng& rng) {
  const std::vector<std::size_t> ancestors = systematic_resample(weights, core::uniform01(rng));
  std::vector<FilterParticle> next;
  next.reserve(particles.size());
  for (std::size_t a : ancestors) next.push_back(particles[a]);
  return next;
}

// log of the mean of exp(values) weighted by `weights` (normalised): the period's likelihood.
double log_weighted_mean(std::span<const double> weights, std::span<const double> log_values) {
  double top = -std::numeric_limits<double>::infinity();
  for (double v : log_values) top = std::max(top, v);
  if (!std::isfinite(top)) return top;
  double sum = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) sum += weights[i] * std::exp(log_values[i] - top);
  return top + std::log(sum);
}

}  // namespace

FilterResult run_filter(std::vector<FilterParticle> particles, std::span<const double> observations,
                        const AdvanceParticle& advance, const FilterSettings& settings, core::Rng& rng,
                        const WatchFilter& watch) {
  if (particles.empty()) throw core::InvalidValueError("The particle filter needs at least one particle");
  settings.walk.check();
  const std::size_t n = particles.size();
  std::vector<double> weights(n, 1.0 / static_cast<double>(n));
  std::vector<double> log_likelihoods(n);
  FilterResult result;
  for (std::size_t period = 0; period < observations.size(); ++period) {
    for (FilterParticle& particle : particles) {
      particle.log_multiplier = settings.walk.next(particle.log_multiplier, rng);
      const double count = advance(particle, period, rng);
      particle.counts.push_back(count);
    }
    const double y = observations[period];
    if (std::isnan(y)) {
      result.effective_sizes.push_back(effective_sample_size(weights));
      if (watch) watch(period, particles, weights);
      continue;
    }
    std::vector<double> log_weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      log_likelihoods[i] = settings.observation.log_pmf(y, particles[i].counts.back());
      log_weights[i] = std::log(weights[i]) + log_likelihoods[i];
    }
    result.log_likelihood += log_weighted_mean(weights, log_likelihoods);
    try {
      weights = normalised_weights(log_weights);
    } catch (const core::RuntimeError&) {
      throw core::RuntimeError(
          fmt::format("No particle of the filter can explain the observation {} of period {}", y, period + 1));
    }
    const double ess = effective_sample_size(weights);
    result.effective_sizes.push_back(ess);
    if (watch) watch(period, particles, weights);
    if (ess < settings.resample_below * static_cast<double>(n)) {
      particles = resampled(particles, weights, rng);
      std::fill(weights.begin(), weights.end(), 1.0 / static_cast<double>(n));
      ++result.resamplings;
    }
  }
  const bool equal = effective_sample_size(weights) >= static_cast<double>(n) * (1.0 - 1e-12);
  result.particles = equal ? std::move(particles) : resampled(particles, weights, rng);
  return result;
}

}  // namespace assimilation
