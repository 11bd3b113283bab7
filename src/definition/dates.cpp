// The run's dates, step, data frequency and horizon, copied out of the definition unchanged
// (read_run_settings converts and checks them), and the check of the simulation window against
// the truth table's dates.
#include <algorithm>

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

void SimulationDefinitionParser::check_truth_overlap() {
  if (!_truth_data || _truth_data->num_rows() == 0) return;
  const core::DateColumn& dates = _truth_data->dates("date");
  const auto [earliest, latest] = std::minmax_element(dates.begin(), dates.end());
  const TreePlace where = place({"sim_settings", "sim_params"});
  const DatePair no_dates;
  const DatePair& window = _simulation_dates ? *_simulation_dates : no_dates;
  // Dates are compared at midnight: a date-time in the definition counts by its day.
  const core::DateTime start =
      core::to_datetime(core::floor_to_day(require_datetime(window.start, where.child("start_date"))));
  const core::DateTime end =
      core::to_datetime(core::floor_to_day(require_datetime(window.end, where.child("end_date"))));
  if (start > *latest) {
    add_error_message(
        "Truth data does not overlap with the simulation dates (Start date of simulation is after the end of the truth "
        "data)");
  }
  if (end < *earliest) {
    add_error_message(
        "Truth data does not overlap with the simulation dates (End date of simulation is before the start of the "
        "truth data)");
  }
}

}  // namespace definition
