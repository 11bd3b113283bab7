/*
 * Turns the row-major count arrays of a run into named series, with one value per row or already
 * reduced to periods. Names and their map positions are worked out first and kept in a
 * SeriesCache, so a later run with equal indices, group names and group count writes by position
 * rather than by name. Data then moves block by block, a block being the group series of one
 * compartment or transition name plus their total. Walks over blocks follow the iteration order of
 * the index map, because the list of places is consumed in step with it. The layout must be
 * current before a selection is derived from it.
 */
#include "model/simulation_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/errors.hpp"

namespace model::detail {
namespace {

using resampling::Reduce;

// Block b takes places b * (G + 1) onwards, in the iteration order of idx and not by the row it
// stores. With names S and I, G = 2 and demographics {"a"}, the order is S_a, S_1, S_total, I_a,
// I_1, I_total, at places 0 to 5.
void lay_out(const IndexMap& idx, std::size_t G, const std::vector<std::string>& demographics, SeriesMap& map,
             std::vector<std::size_t>& places) {
  map.clear();
  places.clear();
  auto place = [&](const std::string& name) {
    map.insert_or_assign(name, {});
    places.push_back(static_cast<std::size_t>(map.index_of(name)));
  };
  for (const auto& [name, row] : idx) {
    for (std::size_t g = 0; g < G; ++g) {
      place(name + "_" + (g < demographics.size() ? demographics[g] : std::to_string(g)));
    }
    place(name + "_total");
  }
}

const SeriesLayout& layout_for(SeriesCache& cache, const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                               const std::vector<std::string>& demographics, std::size_t G) {
  SeriesLayout& layout = cache.layout;
  // The layout holds copies of the indices and group names, so a hit means equal contents, not the
  // same objects.
  if (!layout.matches(compartments_idx, transitions_idx, demographics, G)) {
    layout = SeriesLayout{compartments_idx, transitions_idx, demographics, G, {}, {}, {}, {}, true, true};
    lay_out(compartments_idx, G, demographics, layout.compartments, layout.compartment_places);
    lay_out(transitions_idx, G, demographics, layout.transitions, layout.transition_places);
    // A place is pushed for each series made, but a repeated name adds no map entry, so equal
    // sizes mean no repeats. Groups "a" and "total" give S_a, S_total, S_total: three places, two
    // entries, not distinct.
    layout.distinct = layout.compartments.size() == layout.compartment_places.size() &&
                      layout.transitions.size() == layout.transition_places.size();
    // A selection stores positions derived from the old layout, so it has to be rebuilt even when
    // the requested names stay the same.
    cache.selection.ready = false;
  }
  return layout;
}

// The series of one row block (a compartment or a transition name), values[(t * rows + row) * G + g],
// written group by group then the total into the map entries at `places`.
class SeriesWriter {
 public:
  // The reduction is held by reference and must outlive the writer.
  SeriesWriter(std::size_t T, std::size_t G, const Reduction& reduction, bool distinct)
      : T_(T), G_(G), reduction_(reduction), distinct_(distinct), total_(T) {}

  // Writes one block and moves the caller's `places` on by G + 1, so successive calls walk the
  // layout without an index.
  void add(SeriesMap& out, const std::size_t*& places, const double* values, std::size_t row, std::size_t rows,
           Reduce how, bool compartment) {
    // With 3 rows and G = 2 the stride is 6; row 1 starts at offset 2, so its group 1 at step 4 is
    // values[2 + 1 + 4 * 6] = values[27].
    const std::size_t stride = rows * G_;
    const double* first = values + row * G_;
    std::vector<double>* series[kMaxDirect + 1];
    // Side-by-side reduction writes to G + 1 vectors at once. If two of them were the same map
    // entry their sums would mix, so repeated names take the path that finishes one series before
    // the next.
    const bool direct = distinct_ && G_ <= kMaxDirect;
    auto target = [&](std::size_t i) -> std::vector<double>& {
      return (out.begin() + static_cast<long>(places[i]))->second;
    };
    if (reduction_.periods == nullptr) {
      daily(first, stride, out, places);
    } else if (direct && how == Reduce::Sum) {
      for (std::size_t i = 0; i <= G_; ++i) series[i] = &target(i);
      summed(first, stride, series);
    } else if (direct && how == Reduce::Last) {
      for (std::size_t i = 0; i <= G_; ++i) series[i] = &target(i);
      lasts(first, stride, series);
    } else {
      reduced_by_total(first, stride, how, out, places);
    }
    for (std::size_t i = 0; i <= G_; ++i) {
      std::vector<double>& v = target(i);
      if (reduction_.periods == nullptr) continue;
      // Only compartment series follow the requested fill; transition series go through zero_gaps
      // whatever that setting is.
      if (compartment) {
        resampling::fill_gaps(v, reduction_.fill);
      } else {
        resampling::zero_gaps(v);
      }
    }
    places += G_ + 1;
  }

 private:
  // Bounds the stack arrays of the direct paths, which hold G + 1 slots: 64 groups use all 65.
  static constexpr std::size_t kMaxDirect = 64;

  // One value per row; the total row by row, 0 plus the groups in group order.
  void daily(const double* first, std::size_t stride, SeriesMap& out, const std::size_t* places) {
    // The buffer still holds the previous block's totals. It is reused for the next block too,
    // which is why the total is copied into the map while the group series are moved.
    std::fill(total_.begin(), total_.end(), 0.0);
    for (std::size_t g = 0; g < G_; ++g) {
      const double* column = first + g;
      std::vector<double> values(T_);
      for (std::size_t t = 0; t < T_; ++t) {
        values[t] = column[t * stride];
        total_[t] += values[t];
      }
      (out.begin() + static_cast<long>(places[g]))->second = std::move(values);
    }
    (out.begin() + static_cast<long>(places[G_]))->second = total_;
  }

  // Sums over each period in row order, of each group and of the row totals.
  void summed(const double* first, std::size_t stride, std::vector<double>** series) const {
    const resampling::Periods& periods = *reduction_.periods;
    const std::size_t n_periods = periods.labels.size();
    if (!periods.first.empty()) {
      // Rows in date order: each period's sums run over its own rows, 0 plus the rows in order,
      // every series keeping its own running sum so that the groups add side by side.
      for (std::size_t i = 0; i <= G_; ++i) series[i]->resize(n_periods);
      // Populations of 1 to 8 groups get a version of their own; any other size falls through to
      // the run-time one.
      if (!summed_fixed<1, 8>(first, stride, series)) summed_by_period<0>(first, stride, series);
      return;
    }
    // Here rows may belong to periods in any order, so each row is added to the period it names.
    // The vectors may hold values from earlier use, hence the zeroing, and it comes before the
    // data pointers are taken because assign can reallocate.
    for (std::size_t i = 0; i <= G_; ++i) series[i]->assign(n_periods, 0.0);
    double* sums[kMaxDirect + 1];
    for (std::size_t i = 0; i <= G_; ++i) sums[i] = series[i]->data();
    for (std::size_t r = 0; r < T_; ++r) {
      const std::size_t p = periods.of_row[r];
      const double* row = first + r * stride;
      // Each row is totalled before it joins the period, the same order of floating-point
      // additions as summing the daily total series.
      double total = 0.0;
      for (std::size_t g = 0; g < G_; ++g) {
        sums[g][p] += row[g];
        total += row[g];
      }
      sums[G_][p] += total;
    }
  }

  // The period sums for a population of N groups, N known to the compiler so that the running
  // sums live in registers; tries N = Low ... High and reports whether one was G.
  template <std::size_t Low, std::size_t High>
  bool summed_fixed(const double* first, std::size_t stride, std::vector<double>** series) const {
    // Ends the recursion at compile time. For G = 3 the calls go 1, 2, 3 and return true; for G =
    // 9 they reach Low = 9 and return false with nothing written.
    if constexpr (Low > High) {
      return false;
    } else {
      if (G_ != Low) return summed_fixed<Low + 1, High>(first, stride, series);
      summed_by_period<Low>(first, stride, series);
      return true;
    }
  }

  // Each period's sums over its own rows, for N groups (0: the population's G_, known at run time).
  template <std::size_t N>
  void summed_by_period(const double* first, std::size_t stride, std::vector<double>** series) const {
    const std::size_t G = N == 0 ? G_ : N;
    const resampling::Periods& periods = *reduction_.periods;
    const std::size_t n_periods = periods.labels.size();
    for (std::size_t p = 0; p < n_periods; ++p) {
      // The run-time version has room for kMaxDirect groups, which the check in add guarantees.
      // Starting from zero for each period leaves an empty one, where first[p] equals first[p +
      // 1], at 0.
      double sums[(N == 0 ? kMaxDirect : N) + 1] = {};
      // With first = {0, 2, 3} and rows (1, 2), (3, 4), (5, 6), period 0 gives 4, 6 and total 10,
      // and period 1 gives 5, 6 and total 11.
      for (std::size_t r = periods.first[p]; r < periods.first[p + 1]; ++r) {
        const double* row = first + r * stride;
        double total = 0.0;
        for (std::size_t g = 0; g < G; ++g) {
          sums[g] += row[g];
          total += row[g];
        }
        sums[G] += total;
      }
      for (std::size_t i = 0; i <= G; ++i) (*series[i])[p] = sums[i];
    }
  }

  // The value at each period's last row, of each group and of the row total; NaN for an empty period.
  void lasts(const double* first, std::size_t stride, std::vector<double>** series) const {
    const resampling::Periods& periods = *reduction_.periods;
    const std::size_t n_periods = periods.labels.size();
    for (std::size_t i = 0; i <= G_; ++i) series[i]->resize(n_periods);
    for (std::size_t p = 0; p < n_periods; ++p) {
      const std::ptrdiff_t r = periods.last[p];
      // A negative row marks a period without rows. Its NaN is a gap that add deals with once the
      // block is written.
      if (r < 0) {
        for (std::size_t i = 0; i <= G_; ++i) (*series[i])[p] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      const double* row = first + static_cast<std::size_t>(r) * stride;
      double total = 0.0;
      for (std::size_t g = 0; g < G_; ++g) {
        (*series[g])[p] = row[g];
        total += row[g];
      }
      (*series[G_])[p] = total;
    }
  }

  // Any population size: the daily totals first, then every series reduced on its own.
  void reduced_by_total(const double* first, std::size_t stride, Reduce how, SeriesMap& out,
                        const std::size_t* places) {
    const std::size_t n_periods = reduction_.periods->labels.size();
    std::fill(total_.begin(), total_.end(), 0.0);
    for (std::size_t g = 0; g < G_; ++g) {
      const double* column = first + g;
      // The total is built from unreduced rows, since reducing and adding need not commute: for a
      // maximum, rows (5, 1) and (1, 5) total 6 and 6, so the answer is 6, not 5 + 5.
      for (std::size_t t = 0; t < T_; ++t) total_[t] += column[t * stride];
      std::vector<double>& values = (out.begin() + static_cast<long>(places[g]))->second;
      values.resize(n_periods);
      resampling::reduce_rows(column, stride, *reduction_.periods, how, values.data());
    }
    std::vector<double>& values = (out.begin() + static_cast<long>(places[G_]))->second;
    values.resize(n_periods);
    // The totals are contiguous, hence a stride of 1. They are complete only after the last group
    // has been added.
    resampling::reduce_rows(total_.data(), 1, *reduction_.periods, how, values.data());
  }

  std::size_t T_, G_;
  const Reduction& reduction_;
  bool distinct_;
  std::vector<double> total_;
};

// The largest size_t, which no map position can reach.
constexpr std::size_t kUnwanted = std::numeric_limits<std::size_t>::max();

// Walks the full layout rather than `names`, so the output order does not depend on the order of
// the request, and repeats in it change nothing. From S_a, S_total, I_a, I_total, asking for
// I_total and S_a gives the map S_a, I_total and the places 0, kUnwanted, kUnwanted, 1.
void select(const SeriesMap& all, const std::vector<std::size_t>& all_places, const std::vector<std::string>& names,
            SeriesMap& wanted, std::vector<std::size_t>& places) {
  wanted.clear();
  for (const auto& [name, values] : all) {
    if (std::find(names.begin(), names.end(), name) != names.end()) wanted.insert_or_assign(name, {});
  }
  places.clear();
  for (std::size_t place : all_places) {
    const long at = wanted.index_of((all.begin() + static_cast<long>(place))->first);
    places.push_back(at < 0 ? kUnwanted : static_cast<std::size_t>(at));
  }
}

// Reads cache.layout as it stands, so layout_for must have run first for the current indices.
// Names are compared in order: the same set in another order is worked out again.
const SeriesSelection& selection_for(SeriesCache& cache, const std::vector<std::string>& names) {
  SeriesSelection& selection = cache.selection;
  const SeriesLayout& layout = cache.layout;
  if (!selection.ready || selection.names != names) {
    selection.ready = true;
    selection.names = names;
    select(layout.compartments, layout.compartment_places, names, selection.compartments, selection.compartment_places);
    select(layout.transitions, layout.transition_places, names, selection.transitions, selection.transition_places);
  }
  return selection;
}

// Only the blocks with a wanted series are reduced, each into a scratch map of its own, from
// which the wanted series move to their places; a name made twice still ends with its last value.
void build_selected(SeriesCache& cache, const CountsView& counts, const IndexMap& compartments_idx,
                    const IndexMap& transitions_idx, const SeriesSelection& selection, const Reduction& reduction,
                    SeriesMap& compartments, SeriesMap& transitions) {
  const std::size_t G = counts.n_groups;
  const SeriesLayout& layout = cache.layout;
  SeriesMap& scratch = cache.scratch;
  std::vector<std::size_t>& scratch_places = cache.scratch_places;
  // The scratch keys are just distinct strings; entry i is series i of the block, with the total
  // at G. The map depends only on the group count, so it survives a change of layout.
  if (scratch.size() != G + 1) {
    scratch.clear();
    scratch_places.clear();
    for (std::size_t i = 0; i <= G; ++i) {
      scratch.insert_or_assign(std::to_string(i), {});
      scratch_places.push_back(i);
    }
  }
  SeriesWriter writer(counts.n_steps, G, reduction, layout.distinct);
  auto blocks = [&](const IndexMap& idx, const std::size_t* places, const double* values, std::size_t rows, Reduce how,
                    bool compartment, SeriesMap& out) {
    for (const auto& [name, row] : idx) {
      if (std::all_of(places, places + G + 1, [](std::size_t p) { return p == kUnwanted; })) {
        // A skipped block must still consume its places, or the following blocks would land under
        // the wrong names.
        places += G + 1;
        continue;
      }
      // The writer advances the pointer it is given, so each block starts again from a fresh copy.
      const std::size_t* into = scratch_places.data();
      writer.add(scratch, into, values, row, rows, how, compartment);
      // Moving a vector out of scratch is harmless to the next block, because the writer sizes and
      // overwrites each entry or replaces it whole.
      for (std::size_t i = 0; i <= G; ++i) {
        if (places[i] != kUnwanted)
          (out.begin() + static_cast<long>(places[i]))->second =
              std::move((scratch.begin() + static_cast<long>(i))->second);
      }
      places += G + 1;
    }
  };
  // Copying the prepared maps discards what the caller's maps held and puts the wanted names at
  // the positions that the places refer to.
  compartments = selection.compartments;
  transitions = selection.transitions;
  blocks(compartments_idx, selection.compartment_places.data(), counts.states, counts.n_compartments,
         reduction.compartments, true, compartments);
  blocks(transitions_idx, selection.transition_places.data(), counts.moves, counts.n_names, reduction.transitions,
         false, transitions);
}

}  // namespace

// Brings the cached layout up to date as a side effect, so a following build_series with equal
// arguments reuses it. An empty list of names returns false.
bool check_series_names(SeriesCache& cache, const IndexMap& compartments_idx, const IndexMap& transitions_idx,
                        const std::vector<std::string>& demographics, std::size_t G,
                        const std::vector<std::string>& names) {
  const SeriesLayout& layout = layout_for(cache, compartments_idx, transitions_idx, demographics, G);
  bool compartments = false;
  for (const std::string& name : names) {
    const bool compartment = layout.compartments.contains(name);
    if (!compartment && !layout.transitions.contains(name)) {
      throw core::InvalidValueError(fmt::format("Unknown output series '{}'", name));
    }
    compartments |= compartment;
  }
  return compartments;
}

void build_series(SeriesCache& cache, const CountsView& counts, const IndexMap& compartments_idx,
                  const IndexMap& transitions_idx, const std::vector<std::string>& demographics,
                  const Reduction& reduction, SeriesMap& compartments, SeriesMap& transitions,
                  const std::vector<std::string>* only) {
  // This comes before selection_for, which derives its positions from the cached layout.
  const SeriesLayout& layout = layout_for(cache, compartments_idx, transitions_idx, demographics, counts.n_groups);
  if (only != nullptr) {
    build_selected(cache, counts, compartments_idx, transitions_idx, selection_for(cache, *only), reduction,
                   compartments, transitions);
    return;
  }
  // The copies carry the names with empty values; the writer then fills entries by position and
  // inserts none.
  compartments = layout.compartments;
  transitions = layout.transitions;
  SeriesWriter writer(counts.n_steps, counts.n_groups, reduction, layout.distinct);
  const std::size_t* places = layout.compartment_places.data();
  for (const auto& [name, row] : compartments_idx) {
    writer.add(compartments, places, counts.states, row, counts.n_compartments, reduction.compartments, true);
  }
  // Transition places index a separate map, so the cursor starts over instead of continuing from
  // the compartments.
  places = layout.transition_places.data();
  for (const auto& [name, row] : transitions_idx) {
    writer.add(transitions, places, counts.moves, row, counts.n_names, reduction.transitions, false);
  }
}

}  // namespace model::detail
