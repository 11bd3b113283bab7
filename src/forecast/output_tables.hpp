#pragma once
// The run's output tables: the long quantile table behind forecast.csv, the wide
// "dashboard" table, and the finishing steps (forecast flag, first dates dropped).
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/table.hpp"

namespace forecast {

// The 23 levels of forecast.csv, in their order.
const std::vector<double>& hub_quantile_levels();

// One block of rows per level (in the given order), one row per date of the first series;
// columns target_end_date, value, output_type_id, output_type, location. Each series is a
// table with `date` and `value`; series are matched by row position against the first
// (shorter ones leave empty values, which the quantiles leave out). Throws core::IndexError
// for an empty list.
core::Table post_process_trajectories_hubverse(const std::vector<core::Table>& trajs, const std::string& location,
                                               const std::vector<double>& quantiles = hub_quantile_levels());

// Quantile averaging of several members' hubverse tables (as post_process_trajectories_hubverse
// writes them, rows in the same order): the first member's table with each value the mean of the
// members' values on that row. RuntimeError when the members' rows differ (date, level or
// location); InvalidValueError when there is no member.
core::Table average_quantile_tables(const std::vector<core::Table>& members);

// Wide table: date, one column per level ("q" + level x 1000 on three digits), median, then
// the truth table's columns left-joined on date (its `value` becomes `truth`).
core::Table post_process_trajectories_dashboard(const std::vector<core::Table>& trajs, const core::Table& truth,
                                                const std::vector<double>& quantiles = hub_quantile_levels());

// Adds is_forecast ("True" when target_end_date is later than `simulation_end`) and removes
// every row of the first three dates that are not forecast dates (all of them when fewer).
core::Table finish_forecast_table(const core::Table& quantiles, core::DateTime simulation_end);

// A table about to be written as `file` (e.g. "posterior.csv") must hold a number in every cell of
// its number columns: CSV would write NaN as an empty cell, which reads as a value that was never
// given. RuntimeError "<file>: column '<name>', row <r> is not a number" (rows counted from 1
// after the header) for the first NaN.
void require_numbers(const core::Table& table, const std::string& file);

// The series one under the other: date, sample (1, 2, ... in the order given), value.
core::Table sample_table(const std::vector<core::Table>& trajs);

// The dashboard column name of a level: 0.025 -> "q025", 0.5 -> "q500".
std::string dashboard_column_name(double level);

}  // namespace forecast
