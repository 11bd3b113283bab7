#pragma once
// The hub submission: rows in the hub's columns built from each location's forecast, the
// rules a submission file must follow, and the atomic write of a checked file.
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/table.hpp"
#include "hub/locations.hpp"

namespace hub {

inline constexpr const char* kTarget = "wk inc flu hosp";

// The hub's columns, in the order the file is written.
const std::vector<std::string>& submission_columns();
// The 23 quantile levels as the hub writes them: "0.01", "0.025", "0.05", "0.1", ..., "0.99".
const std::vector<std::string>& quantile_level_texts();

// One location's rows: for every horizon the 23 quantiles of the week ending reference +
// 7 x horizon, read from the run's forecast table (target_end_date, value, output_type_id as
// forecast.csv holds them), values rounded to `decimals`, never below zero, never decreasing in
// the level. `samples` (date, sample, value; may be empty) adds sample rows whose ids are
// "<code>_<n>". InvalidValueError naming the location when a target week or level is missing.
core::Table location_rows(const core::Table& forecast, const core::Table& samples, const HubLocation& location,
                          core::Date reference, const std::vector<int>& horizons, int decimals);

// Rows of several tables of the same columns, in order.
core::Table concatenate(const std::vector<core::Table>& tables);

// The problems of a submission (as CSV text; `name` is the file name, checked against the
// reference date when it has the hub's form): the header, every row, every task complete and
// monotone. At most `limit` problems, then one line saying how many more. Empty when valid.
std::vector<std::string> validate_submission(const std::string& csv, const std::string& name, std::size_t limit = 10);

// The path <output>/model-output/<team>-<model>/<reference>-<team>-<model>.csv.
std::string submission_path(const std::string& output, const std::string& model_id, core::Date reference);

// Validates and writes atomically; InvalidValueError listing the first problems instead of
// writing an invalid file.
void write_submission(const core::Table& rows, const std::string& path);

// Writes <output>/model-metadata/<team>-<model>.yml with the fields to fill in, unless one exists.
// Returns the path when it wrote one, "" otherwise.
std::string write_metadata_stub(const std::string& output, const std::string& team, const std::string& model);

}  // namespace hub
