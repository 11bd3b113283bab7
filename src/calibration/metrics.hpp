#pragma once
// Error metrics between two maps that hold their data under "data", compared element by
// element through their numeric views (see simulation_output.hpp), without alignment by date.
#include <utility>
#include <vector>

#include "calibration/simulation_output.hpp"

namespace calibration {

// The observed and simulated numeric views. InvalidValueError "Both input Dictionaries must
// contain the key 'data'." or "The shapes of observed and simulated data arrays must match.".
std::pair<NumericView, NumericView> validate_data(const SimulationOutput& data, const SimulationOutput& simulation,
                                                  bool shape_check = true);

double rmse(const SimulationOutput& data, const SimulationOutput& simulation);
double wmape(const SimulationOutput& data, const SimulationOutput& simulation);
NumericView ae(const SimulationOutput& data, const SimulationOutput& simulation);
double mae(const SimulationOutput& data, const SimulationOutput& simulation);
double mape(const SimulationOutput& data, const SimulationOutput& simulation);

}  // namespace calibration
