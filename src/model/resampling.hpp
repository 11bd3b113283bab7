#pragma once
// The pieces of resampling shared by Trajectory::resample and the engine, which reduces its count
// arrays straight to calendar periods instead of building daily series first.
#include <cstddef>
#include <string>
#include <vector>

#include "core/datetime.hpp"

namespace model::resampling {

enum class Reduce { Last, Sum };
enum class Fill { Forward, Backward, Interpolate };

// InvalidValueError "Unsupported aggregation method: ..." for anything but "last" and "sum".
Reduce parse_reduce(const std::string& method);
// InvalidValueError "fill_method must be one of ['ffill', 'bfill', 'interpolate']".
Fill parse_fill(const std::string& method);
// InvalidValueError "Invalid frequency: <code>".
core::Frequency parse_frequency_or_throw(const std::string& freq);

// The calendar periods of a run of rows: their labels and the period of every row.
struct Periods {
  std::vector<core::Date> labels;
  std::vector<std::size_t> of_row;   // row -> position among labels
  std::vector<std::ptrdiff_t> last;  // period -> its last row in row order, -1 when empty
  // When the rows come in date order every period is a run of rows: period p holds rows
  // first[p] ... first[p + 1] - 1 (first has one entry more than labels). Empty otherwise.
  std::vector<std::size_t> first;
};
Periods periods_of(const std::vector<core::DateTime>& dates, const core::Frequency& freq);

// Reduces rows values[0], values[stride], ... (one per row of `periods`) into out[0 .. labels).
// Last: the period's last row, NaN for an empty period. Sum: 0 plus the rows in row order.
void reduce_rows(const double* values, std::size_t stride, const Periods& periods, Reduce how, double* out);

// Fills the NaN gaps of a compartment series.
void fill_gaps(std::vector<double>& values, Fill how);
// Missing transition counts are zero.
void zero_gaps(std::vector<double>& values);

}  // namespace model::resampling
