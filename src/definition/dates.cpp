// The run's dates, step, data frequency and horizon, copied out of the definition unchanged;
// their consumers convert and check them.
#include "definition/parser.hpp"

namespace definition {

void SimulationDefinitionParser::parse_simulation_dates() {
  _simulation_dates =
      DatePair{get({"sim_settings", "sim_params", "start_date"}), get({"sim_settings", "sim_params", "end_date"})};
  _start_date_flexibility = get({"sim_settings", "sim_params", "start_date_flexibility"});
  _dt = get({"sim_settings", "sim_params", "dt"});
}

void SimulationDefinitionParser::parse_calibration_dates() {
  _calibration_dates =
      DatePair{get({"calibration", "truth_data", "start_date"}), get({"calibration", "truth_data", "end_date"})};
}

void SimulationDefinitionParser::parse_data_frequency() {
  _data_frequency = get({"calibration", "truth_data", "frequency"});
}

void SimulationDefinitionParser::parse_forecast_horizon() {
  _forecast_horizon = get({"calibration", "truth_data", "horizon"});
}

}  // namespace definition
