#include "assimilation/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace assimilation {

std::vector<double> normalised_weights(std::span<const double> log_weights) {
  double top = -std::numeric_limits<double>::infinity();
  for (double w : log_weights) {
    if (std::isfinite(w)) top = std::max(top, w);
  }
  if (!std::isfinite(top)) throw core::RuntimeError("Every particle of the filter has weight zero");
  std::vector<double> weights(log_weights.size());
  double total = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    weights[i] = std::isfinite(log_weights[i]) ? std::exp(log_weights[i] - top) : 0.0;
    total += weights[i];
  }
  for (double& w : weights) w /= total;
  return weights;
}

double effective_sample_size(std::span<const double> weights) {
  double squares = 0.0;
  for (double w : weights) squares += w * w;
  return squares > 0.0 ? 1.0 / squares : 0.0;
}

std::vector<std::size_t> systematic_resample(std::span<const double> weights, double u) {
  const std::size_t n = weights.size();
  std::vector<std::size_t> ancestors(n);
  double cumulative = 0.0;
  std::size_t source = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double point = (static_cast<double>(i) + u) / static_cast<double>(n);
    while (source + 1 < n && (weights[source] == 0.0 || cumulative + weights[source] <= point)) {
      cumulative += weights[source];
      ++source;
    }
    ancestors[i] = source;
  }
  return ancestors;
}

}  // namespace assimilation
