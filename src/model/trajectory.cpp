#include "model/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.hpp"

namespace model {
namespace {

enum class Reduce { Last, Sum };
enum class Fill { Forward, Backward, Interpolate };

Reduce parse_reduce(const std::string& method) {
  if (method == "last") return Reduce::Last;
  if (method == "sum") return Reduce::Sum;
  throw core::InvalidValueError("Unsupported aggregation method: '" + method + "', expected 'last' or 'sum'");
}

Fill parse_fill(const std::string& method) {
  if (method == "ffill") return Fill::Forward;
  if (method == "bfill") return Fill::Backward;
  if (method == "interpolate") return Fill::Interpolate;
  throw core::InvalidValueError("fill_method must be one of ['ffill', 'bfill', 'interpolate']");
}

// The period of every row, as a position among `labels`.
std::vector<std::size_t> periods_of(const std::vector<core::DateTime>& dates, const core::Frequency& freq,
                                    const std::vector<core::Date>& labels) {
  std::vector<std::size_t> periods(dates.size());
  for (std::size_t r = 0; r < dates.size(); ++r) {
    const core::Date label = freq.label_of(dates[r]);
    periods[r] = static_cast<std::size_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
  }
  return periods;
}

std::vector<double> reduce(const std::vector<double>& values, const std::vector<std::size_t>& periods,
                           std::size_t n_periods, Reduce how) {
  if (how == Reduce::Sum) {
    std::vector<double> out(n_periods, 0.0);
    for (std::size_t r = 0; r < values.size(); ++r) out[periods[r]] += values[r];
    return out;
  }
  std::vector<double> out(n_periods, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < values.size(); ++r) out[periods[r]] = values[r];
  return out;
}

void forward_fill(std::vector<double>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (std::isnan(v[i])) v[i] = v[i - 1];
  }
}

void backward_fill(std::vector<double>& v) {
  for (std::size_t i = v.size(); i-- > 1;) {
    if (std::isnan(v[i - 1])) v[i - 1] = v[i];
  }
}

// Linear between the known values around each gap, rows counted as equally spaced.
void interpolate_inside(std::vector<double>& v) {
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (previous && i > *previous + 1) {
      const double a = v[*previous], b = v[i];
      const double span = static_cast<double>(i - *previous);
      for (std::size_t j = *previous + 1; j < i; ++j) v[j] = a + (b - a) * static_cast<double>(j - *previous) / span;
    }
    previous = i;
  }
}

void fill_gaps(std::vector<double>& v, Fill how) {
  switch (how) {
    case Fill::Forward:
      forward_fill(v);
      return;
    case Fill::Backward:
      backward_fill(v);
      return;
    case Fill::Interpolate:
      interpolate_inside(v);
      forward_fill(v);
      backward_fill(v);
      return;
  }
}

}  // namespace

Trajectory::Trajectory(SeriesMap compartments, SeriesMap transitions, std::vector<core::DateTime> dates,
                       IndexMap compartment_idx, IndexMap transitions_idx,
                       std::shared_ptr<const Definitions> parameters)
    : compartments(std::move(compartments)),
      transitions(std::move(transitions)),
      dates(std::move(dates)),
      compartment_idx(std::move(compartment_idx)),
      transitions_idx(std::move(transitions_idx)),
      parameters(std::move(parameters)) {}

void Trajectory::resample(const std::string& freq, const std::string& method_compartments,
                          const std::string& method_transitions, const std::string& fill_method) {
  const Fill fill = parse_fill(fill_method);
  const Reduce reduce_compartments = parse_reduce(method_compartments);
  const Reduce reduce_transitions = parse_reduce(method_transitions);
  const std::optional<core::Frequency> frequency = core::parse_frequency(freq);
  if (!frequency) throw core::InvalidValueError("Invalid frequency: " + freq);
  for (const SeriesMap* series : {&compartments, &transitions}) {
    for (const auto& [name, values] : *series) {
      if (values.size() != dates.size()) {
        throw core::InvalidValueError("Series '" + name + "' has " + std::to_string(values.size()) +
                                      " values but the trajectory has " + std::to_string(dates.size()) + " dates");
      }
    }
  }

  std::vector<core::Date> labels;
  if (!dates.empty()) {
    const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
    labels = frequency->labels_between(*first, *last);
  }
  const std::vector<std::size_t> periods = periods_of(dates, *frequency, labels);

  for (auto& [name, values] : compartments) {
    values = reduce(values, periods, labels.size(), reduce_compartments);
    fill_gaps(values, fill);
  }
  for (auto& [name, values] : transitions) {
    values = reduce(values, periods, labels.size(), reduce_transitions);
    for (double& v : values) {
      if (std::isnan(v)) v = 0.0;
    }
  }
  dates.clear();
  dates.reserve(labels.size());
  for (core::Date label : labels) dates.push_back(core::to_datetime(label));
}

}  // namespace model
