/*
 * Holds the series of one run and shrinks them in place to calendar periods. Resampling parses its
 * text arguments and checks the series lengths, groups the dates into periods once, then reduces
 * every series over that one grouping. The dates are replaced last, after which series and dates
 * have equal lengths again.
 */
#include "model/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.hpp"
#include "model/resampling.hpp"

namespace model {

Trajectory::Trajectory(SeriesMap compartments_in, SeriesMap transitions_in, std::vector<core::DateTime> dates_in,
                       IndexMap compartment_idx_in, IndexMap transitions_idx_in,
                       std::shared_ptr<const Definitions> parameters_in)
    : compartments(std::move(compartments_in)),
      transitions(std::move(transitions_in)),
      dates(std::move(dates_in)),
      compartment_idx(std::move(compartment_idx_in)),
      transitions_idx(std::move(transitions_idx_in)),
      parameters(std::move(parameters_in)) {}

void Trajectory::resample(const std::string& freq, const std::string& method_compartments,
                          const std::string& method_transitions, const std::string& fill_method) {
  using namespace resampling;
  const Fill fill = parse_fill(fill_method);
  const Reduce reduce_compartments = parse_reduce(method_compartments);
  const Reduce reduce_transitions = parse_reduce(method_transitions);
  const core::Frequency frequency = parse_frequency_or_throw(freq);
  // reduce_rows receives a bare pointer, so a series shorter than the dates would be read past its
  // end. Both maps are checked before either is changed.
  for (const SeriesMap* series : {&compartments, &transitions}) {
    for (const auto& [name, values] : *series) {
      if (values.size() != dates.size()) {
        throw core::InvalidValueError("Series '" + name + "' has " + std::to_string(values.size()) +
                                      " values but the trajectory has " + std::to_string(dates.size()) + " dates");
      }
    }
  }

  const Periods periods = periods_of(dates, frequency);
  const std::size_t n_periods = periods.labels.size();
  for (auto& [name, values] : compartments) {
    std::vector<double> reduced(n_periods);
    reduce_rows(values.data(), 1, periods, reduce_compartments, reduced.data());
    fill_gaps(reduced, fill);
    values = std::move(reduced);
  }
  for (auto& [name, values] : transitions) {
    std::vector<double> reduced(n_periods);
    reduce_rows(values.data(), 1, periods, reduce_transitions, reduced.data());
    // Moves are a flow, so a gap must not repeat its neighbour: sums 5, gap, 3 become 5, 0, 3 and
    // still total 8, where a forward fill would make 13.
    zero_gaps(reduced);
    values = std::move(reduced);
  }
  dates.clear();
  dates.reserve(n_periods);
  for (core::Date label : periods.labels) dates.push_back(core::to_datetime(label));
}

}  // namespace model
