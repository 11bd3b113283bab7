#pragma once
// Quantiles by linear interpolation between order statistics: with the values sorted
// ascending x(0) <= ... <= x(n-1), h = q (n - 1), the quantile is x(floor h) + frac(h) (x(floor h + 1) - x(floor h)).
#include <span>
#include <vector>

namespace core {

// Of already sorted values, without NaN; NaN when empty.
double quantile_of_sorted(std::span<const double> sorted, double q);

// NaN values are left out; NaN when nothing is left.
double quantile_skip_nan(std::vector<double> values, double q);

// Any NaN value makes the result NaN.
double quantile_propagate_nan(std::vector<double> values, double q);

}  // namespace core
