/*
 * Turns a distance name into a function that scores a simulated record against the observed one.
 * The name is resolved once, when the function is built, so an unknown one fails before a record
 * is scored. On each call both records become date-sorted series, their values are paired on equal
 * dates, and the two vectors go to the chosen measure. The measures index the second vector by the
 * size of the first and divide by a count or a sum, so they rely on the pairing for equal lengths
 * and on the returned function to stop empty input first.
 */
#include "definition/distance.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/parser.hpp"

namespace definition {

namespace {

struct Series {
  std::vector<core::DateTime> dates;
  std::vector<double> values;
};

// The record's table as (date, value) rows sorted by date; text dates and values are read.
Series series_of(const calibration::SimulationOutput& record, const char* which) {
  const calibration::OutputValue* data = record.get(calibration::kDataKey);
  if (data == nullptr) throw core::MissingKeyError(std::string("The ") + which + " record has no 'data' entry");
  const core::Table* table = std::get_if<core::Table>(data);
  if (table == nullptr) throw core::InvalidValueError(std::string("The ") + which + " record's 'data' is not a table");
  // The conversions and the sort work on a copy, since the record is const and shared with the
  // caller.
  core::Table copy = *table;
  const std::string where = std::string("the ") + which + " series";
  copy.convert_to_dates("date", where);
  copy.convert_to_numbers("value", where);
  copy = copy.sorted_by_dates("date");
  return Series{copy.dates("date"), copy.numbers("value")};
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> _preprocess_series(
    const calibration::SimulationOutput& obs_record, const calibration::SimulationOutput& sim_record) {
  const Series observed = series_of(obs_record, "observed");
  const Series simulated = series_of(sim_record, "simulated");
  // A multimap keeps repeated simulated dates: an observed date with two simulated rows gives two
  // pairs, and one with no simulated row gives none.
  std::multimap<core::DateTime, double> simulated_at;
  for (std::size_t i = 0; i < simulated.dates.size(); ++i)
    simulated_at.emplace(simulated.dates[i], simulated.values[i]);
  std::pair<std::vector<double>, std::vector<double>> out;
  for (std::size_t i = 0; i < observed.dates.size(); ++i) {
    auto [first, last] = simulated_at.equal_range(observed.dates[i]);
    for (auto it = first; it != last; ++it) {
      // A single NaN would turn the whole sum of a measure into NaN, so the pair is dropped from
      // both sides and the vectors stay aligned.
      if (std::isnan(observed.values[i]) || std::isnan(it->second)) continue;
      out.first.push_back(observed.values[i]);
      out.second.push_back(it->second);
    }
  }
  return out;
}

// For y = {1, 2} and s = {1, 4} the squares are 0 and 4, their mean is 2 and the result is about
// 1.414.
double _rmse(const std::vector<double>& y, const std::vector<double>& s) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) sum += (y[i] - s[i]) * (y[i] - s[i]);
  return std::sqrt(sum / static_cast<double>(y.size()));
}

// Pair i weighs 1/(n - i), scaled so that the weights sum to 1. With n = 3 the raw weights are
// 1/3, 1/2 and 1, their sum is 11/6, and the shares are 2/11, 3/11 and 6/11. The last pair counts
// most, so the input must be in ascending date order.
double _recency_weighted_rmse(const std::vector<double>& y, const std::vector<double>& s) {
  const std::size_t n = y.size();
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) weight_sum += 1.0 / static_cast<double>(n - i);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = (1.0 / static_cast<double>(n - i)) / weight_sum;
    sum += w * (y[i] - s[i]) * (y[i] - s[i]);
  }
  return std::sqrt(sum);
}

// Total error over total observed size: y = {10, 30} and s = {15, 30} give 5/40 = 0.125. If y is
// all zeros the divisor is 0 and the result is infinite, or NaN when the errors are 0 too.
double _wmape(const std::vector<double>& y, const std::vector<double>& s) {
  double errors = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    errors += std::fabs(y[i] - s[i]);
    scale += std::fabs(y[i]);
  }
  return errors / scale;
}

// Each error is divided by its own observed value before averaging, so y = {10, 30} and s = {15,
// 30} give (0.5 + 0)/2 = 0.25, twice what _wmape gives. One observed zero is enough to make the
// result infinite or NaN.
double _mape(const std::vector<double>& y, const std::vector<double>& s) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) sum += std::fabs((y[i] - s[i]) / y[i]);
  return sum / static_cast<double>(y.size());
}

double _mae(const std::vector<double>& y, const std::vector<double>& s) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) sum += std::fabs(y[i] - s[i]);
  return sum / static_cast<double>(y.size());
}

calibration::DistanceFunction build_distance_function(const std::string& name) {
  std::string lower = name;
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  using Measure = double (*)(const std::vector<double>&, const std::vector<double>&);
  Measure measure = nullptr;
  if (lower == "rmse") {
    measure = _rmse;
  } else if (lower == "recency_weighted_rmse") {
    measure = _recency_weighted_rmse;
  } else if (lower == "wmape") {
    measure = _wmape;
  } else if (lower == "mape") {
    measure = _mape;
  } else if (lower == "mae") {
    measure = _mae;
  } else {
    throw core::InvalidValueError("Unsupported distance function: " + core::clipped_value(lower));
  }
  return [measure](const calibration::SimulationOutput& data, const calibration::SimulationOutput& simulation) {
    auto [observed, simulated] = _preprocess_series(data, simulation);
    // With no common date there is nothing to measure; NaN marks that, where 0 would read as a
    // perfect fit.
    if (observed.empty()) return std::numeric_limits<double>::quiet_NaN();
    return measure(observed, simulated);
  };
}

calibration::DistanceFunction SimulationDefinitionParser::build_distance_function() const {
  if (!_calibration_settings) {
    throw core::RuntimeError("build_distance_function needs the calibration settings parsed first");
  }
  // The qualifier is needed: inside the class the bare name finds this member, which takes no
  // argument, and hides the free function.
  return definition::build_distance_function(_calibration_settings->distance_function);
}

}  // namespace definition
