/*
 * Compares observed and simulated data position by position and reduces the differences to an
 * error figure. The metrics all start in validate_data, which fetches both numeric views and by
 * default refuses unequal shapes; their loops rely on that check, because they index both views by
 * the observed size. Empty data gives NaN from the scalar metrics and an empty view from ae.
 */
#include "calibration/metrics.hpp"

#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace calibration {
namespace {

// NaN for no elements keeps empty data from reading as a perfect fit of 0.
double mean_of(double sum, std::size_t n) {
  return n == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(n);
}

}  // namespace

std::pair<NumericView, NumericView> validate_data(const SimulationOutput& data, const SimulationOutput& simulation,
                                                  bool shape_check) {
  const auto* observed = data.get(kDataKey);
  const auto* simulated = simulation.get(kDataKey);
  if (observed == nullptr || simulated == nullptr) {
    throw core::InvalidValueError("Both input Dictionaries must contain the key 'data'.");
  }
  auto result = std::make_pair(numeric_view(*observed), numeric_view(*simulated));
  if (shape_check && result.first.shape != result.second.shape) {
    throw core::InvalidValueError("The shapes of observed and simulated data arrays must match.");
  }
  return result;
}

double rmse(const SimulationOutput& data, const SimulationOutput& simulation) {
  const auto [o, s] = validate_data(data, simulation);
  double sum = 0.0;
  for (std::size_t i = 0; i < o.values.size(); ++i) {
    const double d = o.values[i] - s.values[i];
    sum += d * d;
  }
  return std::sqrt(mean_of(sum, o.values.size()));
}

// Divides the summed error by the summed observed magnitude, so a single zero observation is
// harmless: observed 10 and 0 against simulated 8 and 1 gives 3 / 10 = 0.3.
double wmape(const SimulationOutput& data, const SimulationOutput& simulation) {
  const auto [o, s] = validate_data(data, simulation);
  if (o.values.empty()) return std::numeric_limits<double>::quiet_NaN();
  double errors = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < o.values.size(); ++i) {
    errors += std::abs(o.values[i] - s.values[i]);
    total += std::abs(o.values[i]);
  }
  return errors / total;
}

NumericView ae(const SimulationOutput& data, const SimulationOutput& simulation) {
  auto [o, s] = validate_data(data, simulation);
  for (std::size_t i = 0; i < o.values.size(); ++i) o.values[i] = std::abs(o.values[i] - s.values[i]);
  return o;
}

double mae(const SimulationOutput& data, const SimulationOutput& simulation) {
  const auto [o, s] = validate_data(data, simulation);
  double sum = 0.0;
  for (std::size_t i = 0; i < o.values.size(); ++i) sum += std::abs(o.values[i] - s.values[i]);
  return mean_of(sum, o.values.size());
}

double mape(const SimulationOutput& data, const SimulationOutput& simulation) {
  const auto [o, s] = validate_data(data, simulation);
  double sum = 0.0;
  // Each error is relative to its own observation and stays a fraction: 10 against 8 adds 0.2. A
  // zero observation adds infinity, or NaN when the simulated value is zero too, and the mean
  // carries it on.
  for (std::size_t i = 0; i < o.values.size(); ++i) sum += std::abs((o.values[i] - s.values[i]) / o.values[i]);
  return mean_of(sum, o.values.size());
}

}  // namespace calibration
