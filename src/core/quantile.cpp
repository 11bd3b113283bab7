/*
 * Interpolates quantiles; the two NaN-handling variants sort their own copy of the values, then
 * call the function for sorted input.
 */
#include "core/quantile.hpp"

#include <algorithm>
#include <cmath>

namespace core {

double quantile_of_sorted(std::span<const double> x, double q) {
  if (x.empty()) return std::nan("");
  const double h = q * static_cast<double>(x.size() - 1);
  const double lower = std::floor(h);
  const auto k = static_cast<std::size_t>(lower);
  // Covers q = 1 and a single value, where x[k + 1] does not exist.
  if (k + 1 >= x.size()) return x[x.size() - 1];
  // {10, 20, 40} with q = 0.75: h = 1.5, k = 1, result 20 + 0.5 * 20 = 30.
  return x[k] + (h - lower) * (x[k + 1] - x[k]);
}

double quantile_skip_nan(std::vector<double> values, double q) {
  // NaN would break the ordering std::sort relies on.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  std::sort(values.begin(), values.end());
  return quantile_of_sorted(values, q);
}

double quantile_propagate_nan(std::vector<double> values, double q) {
  for (double v : values) {
    if (std::isnan(v)) return std::nan("");
  }
  std::sort(values.begin(), values.end());
  return quantile_of_sorted(values, q);
}

}  // namespace core
