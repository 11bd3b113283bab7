/*
 * Summarises a list of simulated series into tables by taking quantiles across the series at each
 * row position. The long and the wide table share one path: dates come from the first series,
 * values are gathered and sorted once per row, and each level is then read from those sorted rows.
 * Long tables can be averaged over members, and finish_forecast_table flags and trims them through
 * their target_end_date column. A separate check refuses NaN before a table is written, and
 * sample_table stacks the series without summarising them.
 */
#include "forecast/output_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/quantile.hpp"

namespace forecast {

// Built on the first call and kept until the program ends, so the reference stays valid wherever
// it is used as a default argument.
const std::vector<double>& hub_quantile_levels() {
  static const std::vector<double> levels = {0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4,   0.45, 0.5,
                                             0.55, 0.6,   0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.975, 0.99};
  return levels;
}

namespace {

// Written as a negated range so that NaN, which fails both comparisons, is refused too; testing q
// < 0 or q > 1 would let it through.
void check_level(double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw core::InvalidValueError("Quantiles must be in the range [0, 1]");
}

// Per date (row of the first series), the values of every series at that row position, sorted,
// without the empty ones (a shorter series has none at the end; quantiles leave them out).
std::vector<std::vector<double>> sorted_values_by_row(const std::vector<core::Table>& trajs) {
  // The list must not be empty, which first_dates has checked by the time this is called. The
  // first series sets the length: rows a longer one has beyond it are ignored.
  const std::size_t rows = trajs.front().num_rows();
  std::vector<std::vector<double>> by_row(rows);
  for (const core::Table& t : trajs) {
    const core::NumberColumn& v = t.numbers("value");
    for (std::size_t r = 0; r < rows && r < v.size(); ++r) {
      // NaN has to go before the sort, because it has no place in the order that std::sort relies
      // on.
      if (!std::isnan(v[r])) by_row[r].push_back(v[r]);
    }
  }
  for (auto& values : by_row) std::sort(values.begin(), values.end());
  return by_row;
}

// The q-quantile of every date's sorted values.
core::NumberColumn quantile_per_date(const std::vector<std::vector<double>>& sorted_by_row, double q) {
  // A date whose values were all NaN still gets an entry, computed from an empty list, so the
  // column stays aligned with the dates.
  core::NumberColumn column;
  column.reserve(sorted_by_row.size());
  for (const auto& values : sorted_by_row) column.push_back(core::quantile_of_sorted(values, q));
  return column;
}

// Called first by both quantile tables: its check on an empty list also covers the front() in
// sorted_values_by_row. The reference points into `trajs`.
const core::DateColumn& first_dates(const std::vector<core::Table>& trajs) {
  if (trajs.empty()) throw core::IndexError("list index out of range: there are no series to summarise");
  return trajs.front().dates("date");
}

}  // namespace

core::Table post_process_trajectories_hubverse(const std::vector<core::Table>& trajs, const std::string& location,
                                               const std::vector<double>& quantiles) {
  const core::DateColumn& dates = first_dates(trajs);
  for (double q : quantiles) check_level(q);
  const auto by_row = sorted_values_by_row(trajs);
  core::DateColumn target_end_date;
  core::NumberColumn value, output_type_id;
  // Two levels over three dates give six rows: rows 1 to 3 hold the first level, rows 4 to 6 the
  // second, with the dates repeated in each block.
  for (double q : quantiles) {
    const core::NumberColumn block = quantile_per_date(by_row, q);
    target_end_date.insert(target_end_date.end(), dates.begin(), dates.end());
    value.insert(value.end(), block.begin(), block.end());
    output_type_id.insert(output_type_id.end(), dates.size(), q);
  }
  // Taken before the move below, after which the vector's size can no longer be relied on.
  const std::size_t n = target_end_date.size();
  core::Table out;
  out.set_column("target_end_date", std::move(target_end_date));
  out.set_column("value", std::move(value));
  out.set_column("output_type_id", std::move(output_type_id));
  out.set_column("output_type", core::TextColumn(n, "quantile"));
  out.set_column("location", core::TextColumn(n, location));
  return out;
}

// Sums into a copy of the first member and then divides, so the other columns are that member's.
// Values 10 and 14 on a row give 12, and a NaN in one member makes the mean of that row NaN.
core::Table average_quantile_tables(const std::vector<core::Table>& members) {
  if (members.empty()) throw core::InvalidValueError("No member forecast to average");
  core::Table out = members.front();
  core::NumberColumn& value = out.numbers("value");
  for (std::size_t m = 1; m < members.size(); ++m) {
    const core::Table& member = members[m];
    // Values are added by row position, so the keys must match exactly and in the same order,
    // levels included. The message counts members from 1: m = 1 is reported as member 2.
    if (member.num_rows() != out.num_rows() || member.dates("target_end_date") != out.dates("target_end_date") ||
        member.numbers("output_type_id") != out.numbers("output_type_id") ||
        member.texts("location") != out.texts("location")) {
      throw core::RuntimeError(fmt::format(
          "Member forecast {} does not have the first member's dates, quantile levels and location", m + 1));
    }
    const core::NumberColumn& values = member.numbers("value");
    for (std::size_t r = 0; r < value.size(); ++r) value[r] += values[r];
  }
  const auto n = static_cast<double>(members.size());
  for (double& v : value) v /= n;
  return out;
}

void require_numbers(const core::Table& table, const std::string& file) {
  for (const auto& [name, column] : table.columns) {
    const auto* numbers = std::get_if<core::NumberColumn>(&column);
    // Text and date columns are passed over. In number columns only NaN is refused; an infinite
    // value passes.
    if (numbers == nullptr) continue;
    for (std::size_t r = 0; r < numbers->size(); ++r) {
      if (std::isnan((*numbers)[r])) {
        throw core::RuntimeError(file + ": column '" + name + "', row " + std::to_string(r + 1) + " is not a number");
      }
    }
  }
}

// The cast cuts the fraction instead of rounding: 0.0255 gives q025, the same name as 0.025. Three
// digits are a minimum width, so level 1 gives q1000.
std::string dashboard_column_name(double level) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "q%03d", static_cast<int>(level * 1000.0));
  return buf;
}

core::Table post_process_trajectories_dashboard(const std::vector<core::Table>& trajs, const core::Table& truth,
                                                const std::vector<double>& quantiles) {
  const core::DateColumn& dates = first_dates(trajs);
  for (double q : quantiles) check_level(q);
  const auto by_row = sorted_values_by_row(trajs);
  core::Table out;
  out.set_column("date", dates);
  for (double q : quantiles) out.set_column(dashboard_column_name(q), quantile_per_date(by_row, q));
  // Added whatever the levels are: with 0.5 among them, q500 and median hold the same numbers.
  out.set_column("median", quantile_per_date(by_row, 0.5));

  // left join with the truth on date: the first truth row of each date
  const core::DateColumn& truth_dates = truth.dates("date");
  // For each output date, the index of its truth row, or -1. Dates 1, 2, 3 against truth dates 2,
  // 3 give -1, 0, 1. Worked out once and used for each truth column.
  std::vector<long> match(dates.size(), -1);
  for (std::size_t r = 0; r < dates.size(); ++r) {
    auto it = std::find(truth_dates.begin(), truth_dates.end(), dates[r]);
    if (it != truth_dates.end()) match[r] = it - truth_dates.begin();
  }
  for (const auto& entry : truth.columns) {
    // named copies: clang 14 cannot capture structured bindings in the lambda below
    const std::string& name = entry.first;
    const core::Column& column = entry.second;
    if (name == "date") continue;
    std::string out_name = name == "value" ? "truth" : name;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Gets one entry per output date whatever the column's type. An unmatched date becomes
          // NaN among numbers and an empty string among texts; a date column has no empty value,
          // so it throws.
          V joined;
          for (long m : match) {
            if (m >= 0) {
              joined.push_back(v[static_cast<std::size_t>(m)]);
            } else if constexpr (std::is_same_v<V, core::NumberColumn>) {
              joined.push_back(std::nan(""));
            } else if constexpr (std::is_same_v<V, core::TextColumn>) {
              joined.emplace_back();
            } else {
              throw core::InvalidValueError("Truth column '" + name + "' of dates cannot be left empty");
            }
          }
          out.set_column(out_name, std::move(joined));
        },
        column);
  }
  return out;
}

// A date equal to `simulation_end` is not a forecast date. With daily dates 7 to 11 and an end on
// 10, the past dates are 7 to 10; 7, 8 and 9 are dropped, 10 stays as False and 11 as True.
core::Table finish_forecast_table(const core::Table& quantiles, core::DateTime simulation_end) {
  const core::DateColumn& dates = quantiles.dates("target_end_date");
  core::TextColumn is_forecast;
  // A set, because each date comes back once per level and must count once; its ascending order
  // also makes the three dropped dates the earliest ones.
  std::set<core::DateTime> past_dates;
  for (core::DateTime d : dates) {
    bool forecast = d > simulation_end;
    is_forecast.push_back(forecast ? "True" : "False");
    if (!forecast) past_dates.insert(d);
  }
  std::set<core::DateTime> dropped;
  for (core::DateTime d : past_dates) {
    if (dropped.size() == 3) break;
    dropped.insert(d);
  }
  core::Table flagged = quantiles;
  flagged.set_column("is_forecast", std::move(is_forecast));
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < dates.size(); ++r) {
    if (!dropped.count(dates[r])) kept.push_back(r);
  }
  return flagged.take_rows(kept);
}

// Series of two and three rows give the samples 1, 1, 2, 2, 2. Each series needs as many values as
// dates, or the columns fall out of step. An empty list gives the three columns with no rows.
core::Table sample_table(const std::vector<core::Table>& trajs) {
  core::DateColumn dates;
  core::NumberColumn samples, values;
  for (std::size_t i = 0; i < trajs.size(); ++i) {
    const auto& d = trajs[i].dates("date");
    const auto& v = trajs[i].numbers("value");
    dates.insert(dates.end(), d.begin(), d.end());
    values.insert(values.end(), v.begin(), v.end());
    samples.insert(samples.end(), d.size(), static_cast<double>(i + 1));
  }
  core::Table out;
  out.columns.insert_or_assign("date", std::move(dates));
  out.columns.insert_or_assign("sample", std::move(samples));
  out.columns.insert_or_assign("value", std::move(values));
  return out;
}

}  // namespace forecast
