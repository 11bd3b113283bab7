#pragma once
// The engine's working memory: everything a run keeps for the runs after it, so that running the
// same model again allocates and works out as little as possible. Whoever runs simulations owns
// one and hands it to every simulate call (the forecast's simulator owns one, as it owns its
// model); a run started inside another run (a rate function that runs a model) makes its own.
//
// What it holds is only ever a cache of what a run would work out anyway: a run gives the same
// trajectory with a fresh workspace as with a used one, bit for bit. A copy is therefore a fresh,
// empty workspace, and one workspace serves one run at a time (simulate refuses a workspace that
// is already in use by an unfinished run).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/param_value.hpp"
#include "model/model_types.hpp"
#include "model/rate_functions.hpp"
#include "model/resampling.hpp"
#include "model/simulation_output.hpp"
#include "model/step_loop.hpp"

namespace model {

namespace detail {

// The periods of a run's dates under a resampling frequency, with their labels as dates; absent
// when the dates already have that frequency and nothing is resampled.
struct Calendar {
  std::optional<resampling::Periods> periods;
  std::vector<core::DateTime> labels;
};

// The dates of the last run's range and step, and the calendar of the last dates and frequency:
// calibration runs the same dates over and over, and working them and their periods out again
// costs a few microseconds a run.
struct CalendarMemo {
  bool dates_ready = false;
  DateLike start, end;
  double dt = 0.0;
  std::vector<core::DateTime> dates;

  bool calendar_ready = false;
  std::vector<core::DateTime> calendar_dates;
  std::string frequency;
  Calendar calendar;
};

// A run's parameter definitions, and for each entry, in map order, the value it was widened from
// when that is known (absent once overrides were written over the arrays, and while an entry is
// being written), so that a later run that gives an entry the same value, bit for bit, for the same
// size leaves its array as it is.
// It also keeps, after a run, the arrays whose rows are all alike by how they were written (widened
// from a number or from one row, and no override written over them).
struct WrittenDefinitions {
  std::shared_ptr<Definitions> map;
  std::vector<std::optional<core::ParamValue>> sources;
  std::size_t T = 0, G = 0;
  std::vector<const core::Array2D*> alike;
};

// The count arrays of a run: states T x C x G (or two states) and moves T x names x G.
struct CountBuffers {
  std::vector<double> states;
  std::vector<double> moves;
};

}  // namespace detail

class Workspace {
 public:
  Workspace() = default;
  // A copy starts empty: nothing in a workspace is more than a cache.
  Workspace(const Workspace&) {}
  Workspace& operator=(const Workspace& other) {
    if (this != &other) *this = Workspace();
    return *this;
  }
  Workspace(Workspace&&) = default;
  Workspace& operator=(Workspace&&) = default;
  ~Workspace() = default;

  detail::LoopBuffers loop;       // the step loop's per-run buffers and planned sources
  detail::CountBuffers counts;    // the count arrays the step loop writes
  detail::CalendarMemo calendar;  // dates and resampling periods of the last run
  detail::SeriesCache series;     // the series layout, selection and scratch
  RateCache rates;                // compiled rate texts and the rate row memo
  bool in_use = false;            // a run is using it now
  // Parameter definitions of earlier runs, in turn: a run writes over the arrays of one that
  // nobody else holds any more (the model keeps the last run's).
  std::array<detail::WrittenDefinitions, 2> definitions;
};

}  // namespace model
