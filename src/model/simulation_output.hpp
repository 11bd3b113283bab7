#pragma once
// The named series of a run built straight from its count arrays, daily or already reduced to
// calendar periods, so that a resampled run never builds its daily series.
#include <cstddef>
#include <string>
#include <vector>

#include "model/model_types.hpp"
#include "model/model_utils.hpp"
#include "model/resampling.hpp"

namespace model::detail {

// The count arrays of a run, row-major: states T x C x G, moves T x names x G.
struct CountsView {
  const double* states = nullptr;
  const double* moves = nullptr;
  std::size_t n_steps = 0;
  std::size_t n_compartments = 0;
  std::size_t n_names = 0;
  std::size_t n_groups = 0;
};

// How to reduce the rows to periods; absent: one value per row.
struct Reduction {
  const resampling::Periods* periods = nullptr;
  resampling::Reduce compartments = resampling::Reduce::Last;
  resampling::Reduce transitions = resampling::Reduce::Sum;
  resampling::Fill fill = resampling::Fill::Forward;
};

// "<name>_<group>" per group then "<name>_total", compartments in compartments_idx order and
// transition names in transitions_idx order; a group without a name is named by its position.
// With a reduction, every series is what Trajectory::resample would make of the daily one.
// With `only`, just the series of those names, each as it would be among all of them, in the same
// order; the names must have passed check_series_names.
void build_series(const CountsView& counts, const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                  const std::vector<std::string>& demographics, const Reduction& reduction, SeriesMap& compartments,
                  SeriesMap& transitions, const std::vector<std::string>* only = nullptr);

// InvalidValueError "Unknown output series '<name>'" for the first name that is no series of a
// run with these indices and G groups. Otherwise whether any of the names is a compartment's.
bool check_series_names(const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                        const std::vector<std::string>& demographics, std::size_t G,
                        const std::vector<std::string>& names);

}  // namespace model::detail
