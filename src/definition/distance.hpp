#pragma once
// Distances between the observed series and one simulated series: the two are aligned on their
// dates, incomplete pairs are dropped, and one of five error measures is taken.
#include <string>
#include <utility>
#include <vector>

#include "calibration/simulation_output.hpp"

namespace definition {

// The measure named `name` in any letter case: rmse, recency_weighted_rmse, wmape, mape, mae.
// InvalidValueError "Unsupported distance function: <lower-cased name>" for any other name.
calibration::DistanceFunction build_distance_function(const std::string& name);

// The observed and simulated values of the dates both records hold, in ascending date order,
// without the pairs where either value is empty.
std::pair<std::vector<double>, std::vector<double>> _preprocess_series(const calibration::SimulationOutput& obs_record,
                                                                       const calibration::SimulationOutput& sim_record);

double _rmse(const std::vector<double>& observed, const std::vector<double>& simulated);
double _recency_weighted_rmse(const std::vector<double>& observed, const std::vector<double>& simulated);
double _wmape(const std::vector<double>& observed, const std::vector<double>& simulated);
double _mape(const std::vector<double>& observed, const std::vector<double>& simulated);
double _mae(const std::vector<double>& observed, const std::vector<double>& simulated);

}  // namespace definition
