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

// The series names of a model's output and where each lands in the series map, worked out once
// for the last layout seen instead of once per run: inserting some fifty names one by one into an
// insertion-ordered map compares every name with all before it.
struct SeriesLayout {
  IndexMap compartments_idx;
  IndexMap transitions_idx;
  std::vector<std::string> demographics;
  std::size_t groups = 0;
  SeriesMap compartments;  // every name, in output order, values empty
  SeriesMap transitions;
  // Position in the map of each series in the order they are made (group series then the
  // total, block by block). A name made twice keeps its first place and its last value, as
  // inserting them one by one would give.
  std::vector<std::size_t> compartment_places;
  std::vector<std::size_t> transition_places;
  // No two series share a name (group names such as "total" could make them): each block's
  // series may then be reduced side by side.
  bool distinct = true;
  bool ready = false;

  bool matches(const IndexMap& c, const IndexMap& t, const std::vector<std::string>& d, std::size_t G) const {
    return ready && groups == G && compartments_idx == c && transitions_idx == t && demographics == d;
  }
};

// The series a caller asked for, worked out once for the last layout and names seen.
struct SeriesSelection {
  bool ready = false;
  std::vector<std::string> names;
  SeriesMap compartments;  // the wanted names in output order, values empty
  SeriesMap transitions;
  // For each series in the order they are made, its position in the maps above or kUnwanted.
  std::vector<std::size_t> compartment_places;
  std::vector<std::size_t> transition_places;
};

// What building series keeps from one run to the next (part of model::Workspace).
struct SeriesCache {
  SeriesLayout layout;
  SeriesSelection selection;  // valid for `layout` only: cleared when the layout changes
  // one block's series, reduced before the wanted ones move to their places
  SeriesMap scratch;
  std::vector<std::size_t> scratch_places;
};

// "<name>_<group>" per group then "<name>_total", compartments in compartments_idx order and
// transition names in transitions_idx order; a group without a name is named by its position.
// With a reduction, every series is what Trajectory::resample would make of the daily one.
// With `only`, just the series of those names, each as it would be among all of them, in the same
// order; the names must have passed check_series_names.
void build_series(SeriesCache& cache, const CountsView& counts, const IndexMap& compartments_idx,
                  const IndexMap& transitions_idx, const std::vector<std::string>& demographics,
                  const Reduction& reduction, SeriesMap& compartments, SeriesMap& transitions,
                  const std::vector<std::string>* only = nullptr);

// InvalidValueError "Unknown output series '<name>'" for the first name that is no series of a
// run with these indices and G groups. Otherwise whether any of the names is a compartment's.
bool check_series_names(SeriesCache& cache, const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                        const std::vector<std::string>& demographics, std::size_t G,
                        const std::vector<std::string>& names);

}  // namespace model::detail
