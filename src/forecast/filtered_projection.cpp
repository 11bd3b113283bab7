/*
 * Turns a finished calibration into projected series by re-estimating the recent transmission
 * level. Parameter sets are drawn from the weighted posterior, and each is simulated from its own
 * start up to a window of recent weeks. A particle filter then steps those particles through the
 * window one week at a time against the observed values, and the surviving particles are carried
 * on over the horizon with a walking multiplier and observation noise. The filter and the
 * projection advance a particle through the same weekly step, which reads its prepared run by
 * index and replaces its state. One random stream is used throughout, so the order of the draws
 * decides the result for a given seed.
 */
#include "forecast/filtered_projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "assimilation/particle_filter.hpp"
#include "assimilation/residual_correction.hpp"
#include "assimilation/transmission_calendar.hpp"
#include "core/errors.hpp"

namespace forecast {

namespace {

constexpr double kWeek = 7.0;

// Parameter rows drawn from the posterior by weight (as the projections draw them).
std::vector<core::RunParameterMap> draw_parameter_sets(const calibration::CalibrationResults& results,
                                                       const core::RunParameterMap& base, long count, core::Rng& rng) {
  // Both are optional, and an empty weight list is refused here too, so the clamp to the last row
  // below never computes 0 - 1 on an unsigned size.
  const std::optional<core::Table> posterior = results.get_posterior_distribution();
  const std::optional<std::vector<double>> weights = results.get_weights();
  if (!posterior || !weights || weights->empty()) {
    throw core::RuntimeError("No calibration results to filter from: the calibration kept no particle");
  }
  const std::vector<std::string> columns = posterior->columns.keys();
  std::vector<double> cumulative;
  double total = 0.0;
  // A negative weight counts as zero, which keeps the running sums non-decreasing as the binary
  // search requires. A NaN weight passes through std::max and makes the total NaN.
  for (double w : *weights) cumulative.push_back(total += std::max(w, 0.0));
  // Written as a negation so that a NaN total is refused along with zero; the second test refuses
  // an infinite one.
  if (!(total > 0.0) || !std::isfinite(total)) {
    throw core::InvalidValueError("Posterior weights must have a positive, finite sum");
  }
  std::vector<core::RunParameterMap> sets;
  for (long i = 0; i < count; ++i) {
    const double u = core::uniform01(rng) * total;
    // Picks the first row whose running sum is strictly above u, so zero-weight rows are skipped.
    // With weights 0.2, 0, 0.8 the sums are 0.2, 0.2, 1.0: u = 0.1 gives row 0 and u = 0.2 gives
    // row 2, not row 1.
    auto row = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    // Should rounding bring u up to the total, the search returns the end; this keeps the index on
    // the last row.
    row = std::min(row, weights->size() - 1);
    core::RunParameterMap map = base;
    // Posterior columns override the base values of the same name; the other base parameters stay
    // as they were.
    for (const std::string& name : columns) map.insert_or_assign(name, posterior->numbers(name)[row]);
    sets.push_back(std::move(map));
  }
  return sets;
}

// The observed value of each week ending first_end, first_end + 7, ... (count of them); NaN
// where the truth has none.
std::vector<double> observed_weeks(const core::Table& truth, core::DateTime first_end, long count) {
  const core::DateColumn& dates = truth.dates("date");
  const core::NumberColumn& values = truth.numbers("value");
  std::vector<double> observed;
  for (long k = 0; k < count; ++k) {
    const core::DateTime end = core::add_days(first_end, kWeek * static_cast<double>(k));
    // Dates must match exactly, and the first matching row wins if a date is repeated.
    const auto at = std::find(dates.begin(), dates.end(), end);
    observed.push_back(at == dates.end() ? NAN : values[static_cast<std::size_t>(at - dates.begin())]);
  }
  return observed;
}

// The model state as a flat vector, compartments in the model's order, then groups.
std::vector<double> flatten(const model::InitialConditions& state) {
  std::vector<double> flat;
  for (const auto& [name, counts] : state) flat.insert(flat.end(), counts.begin(), counts.end());
  return flat;
}

// The inverse of flatten. It holds only if the state lists its compartments in the order of
// `compartments`, with `groups` values in each: with 3 groups, compartment 2 is read from
// positions 6 to 8.
model::InitialConditions unflatten(const std::vector<double>& flat, const std::vector<std::string>& compartments,
                                   std::size_t groups) {
  model::InitialConditions state;
  for (std::size_t c = 0; c < compartments.size(); ++c) {
    const auto first = flat.begin() + static_cast<long>(c * groups);
    state.insert_or_assign(compartments[c], std::vector<double>(first, first + static_cast<long>(groups)));
  }
  return state;
}

// The whole simulation days of a week-long span that starts at `first` (steps at first, first +
// dt, ... before first + 7 days).
core::DateTime span_last(core::DateTime first, double days, double dt) { return core::add_days(first, days - dt / 2); }

// The definition's calendar periods, for the filter's and the projections' weeks.
assimilation::TransmissionCalendar calendar_of(const definition::AssimilationSettings& settings) {
  std::vector<assimilation::YearlyPeriod> periods;
  for (const definition::CalendarPeriod& period : settings.transmission_calendar) {
    periods.push_back({{period.from_month, period.from_day}, {period.to_month, period.to_day}, period.factor});
  }
  return assimilation::TransmissionCalendar(std::move(periods));
}

}  // namespace

// Returns one table of dates and values per filtered particle, all with the same dates, from the
// nominal start through the last projected week. Needs a truth table, and output periods that are
// weekly and end on the weekday of input.simulation_end.
std::vector<core::Table> filtered_projections(ForecastSimulator& simulator,
                                              const calibration::CalibrationResults& results,
                                              const FilteredProjectionInput& input) {
  const definition::AssimilationSettings& settings = input.settings;
  if (input.truth == nullptr) throw core::RuntimeError("The filter needs the truth table");
  core::Rng rng = core::stream(input.seed, core::StreamPurpose::assimilation, input.member);
  const std::vector<core::RunParameterMap> sets = draw_parameter_sets(results, input.base, settings.particles, rng);

  // the window: the last window_weeks weeks ending at the calibration window's end
  const double window_days = kWeek * static_cast<double>(settings.window_weeks);
  // The extra day makes the last week end on simulation_end itself. With 4 weeks and an end on the
  // 28th, the window starts on the 1st and its weeks end on the 7th, 14th, 21st and 28th.
  const core::DateTime window_start = core::add_days(input.simulation_end, 1.0 - window_days);
  // A partial week is projected whole: 10 days give 2 weeks.
  const auto horizon_weeks = static_cast<long>(std::ceil(input.horizon_days / kWeek));

  // Particles refer to these by position through parameter_set, so the order must stay that of
  // `sets`.
  std::vector<PreparedRun> runs;
  runs.reserve(sets.size());
  for (const core::RunParameterMap& set : sets) runs.push_back(simulator.prepare(set));

  const std::vector<std::string>& compartments = simulator.model().compartments;
  const std::size_t groups = simulator.model().population.Nk.size();

  // every particle from the season's start to the window
  std::vector<assimilation::FilterParticle> particles;
  std::vector<core::DateTime> labels;
  particles.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PreparedRun& run = runs[i];
    // The start must lie strictly before the window, so that there is a stretch to simulate before
    // the first filtered week.
    if (!(run.nominal_start < window_start)) {
      throw core::InvalidValueError(fmt::format(
          "assimilation.window_weeks = {}: the filter window would begin on {}, not after the simulation's start {}",
          settings.window_weeks, core::format_datetime(window_start), core::format_datetime(run.nominal_start)));
    }
    const double days = core::days_between(run.actual_start, window_start);
    // Transmission is left unscaled (multiplier 1.0) before the window. The span stops half a step
    // short of window_start, so the window's first day is simulated by the first weekly step and
    // not twice.
    const assimilation::SpanRun span = simulator.run_span(run, run.initial_conditions, run.actual_start,
                                                          span_last(run.actual_start, days, run.dt), 1.0, rng);
    // A run may begin before its nominal start. Output periods before that date are dropped here,
    // and the same offset trims the counts so that they stay aligned with the labels.
    const auto first = std::find(span.periods.begin(), span.periods.end(), run.nominal_start);
    if (first == span.periods.end()) {
      throw core::IndexError("The start date " + core::format_datetime(run.nominal_start) +
                             " is not a date of the simulated output at frequency " + run.frequency);
    }
    const auto offset = first - span.periods.begin();
    std::vector<core::DateTime> particle_labels(first, span.periods.end());
    // All the returned tables are built from one label list, so every particle must have the same
    // periods as the first.
    if (i == 0) {
      labels = particle_labels;
    } else if (particle_labels != labels) {
      // a start-date flexibility never moves the output periods from the nominal start on
      throw core::RuntimeError("The filter's particles do not share their output periods");
    }
    assimilation::FilterParticle particle;
    particle.state = flatten(span.end_state);
    particle.parameter_set = i;
    particle.counts.assign(span.counts.begin() + offset, span.counts.end());
    particles.push_back(std::move(particle));
  }

  // the weeks from the window's start on, filtered then projected, each with its calendar factor,
  // the same for every particle
  const assimilation::TransmissionCalendar calendar = calendar_of(settings);
  std::vector<double> calendar_factors;
  // Indexed by weeks since window_start: the filter uses the first window_weeks entries and the
  // projection the rest.
  for (long week = 0; week < settings.window_weeks + horizon_weeks; ++week) {
    const core::DateTime first = core::add_days(window_start, kWeek * static_cast<double>(week));
    calendar_factors.push_back(calendar.mean_factor(first, static_cast<int>(kWeek)));
  }
  // Simulates one week from the particle's state, stores the end state back and returns the week's
  // count. It doesn't append to particle.counts; the projection loop does that itself after adding
  // noise.
  auto advance_week = [&](assimilation::FilterParticle& particle, long week, core::Rng& gen) {
    const PreparedRun& run = runs[particle.parameter_set];
    const core::DateTime first = core::add_days(window_start, kWeek * static_cast<double>(week));
    // The multiplier is kept as a logarithm, so 0 means unchanged transmission; with a calendar
    // factor of 0.8 that week then runs at 0.8.
    const assimilation::SpanRun span =
        simulator.run_span(run, unflatten(particle.state, compartments, groups), first, span_last(first, kWeek, run.dt),
                           std::exp(particle.log_multiplier) * calendar_factors[static_cast<std::size_t>(week)], gen);
    // Exactly one output period must come back, dated the week's seventh day. Daily output would
    // give several, and weeks ending on another weekday would fail the date test, since their
    // counts couldn't be compared with the observed weeks.
    if (span.counts.size() != 1 || span.periods.front() != core::add_days(first, kWeek - 1.0)) {
      throw core::InvalidValueError(
          fmt::format("The filter needs weekly periods that end on the calibration window's last day; the week from "
                      "{} gave {} output periods at frequency {}",
                      core::format_datetime(first), span.counts.size(), run.frequency));
    }
    particle.state = flatten(span.end_state);
    return span.counts.front();
  };

  assimilation::FilterSettings filter;
  filter.observation = assimilation::NegativeBinomial(settings.dispersion);
  filter.walk = assimilation::TransmissionWalk{settings.walk_step, settings.walk_reversion};
  const std::vector<double> observed =
      observed_weeks(*input.truth, core::add_days(window_start, kWeek - 1.0), settings.window_weeks);
  // The filter's period is a position in `observed`, whose first entry is the window's first week,
  // so it serves directly as the week number.
  const assimilation::AdvanceParticle advance = [&](assimilation::FilterParticle& particle, std::size_t period,
                                                    core::Rng& gen) {
    return advance_week(particle, static_cast<long>(period), gen);
  };
  assimilation::FilterResult filtered = assimilation::run_filter(std::move(particles), observed, advance, filter, rng);

  // projections: the multiplier walks on (the projection's walk, by default the filter's), the
  // observation noise is added to every projected week
  const assimilation::TransmissionWalk projection_walk{settings.projection_step.value_or(settings.walk_step),
                                                       settings.projection_reversion.value_or(settings.walk_reversion)};
  projection_walk.check();
  const assimilation::NegativeBinomial projection_noise(settings.projection_dispersion.value_or(settings.dispersion));
  // Extends the labels from before the window with each week's last day, filtered weeks first and
  // then projected ones.
  for (long k = 0; k < settings.window_weeks + horizon_weeks; ++k) {
    labels.push_back(core::add_days(window_start, kWeek * static_cast<double>(k) + kWeek - 1.0));
  }
  // the residual correction (opt-in): the filter's last two residuals, from the filtered counts
  const assimilation::ResidualCorrection correction{settings.correction_level, settings.correction_trend};
  correction.check();
  // Factors of 1 leave the projected means unchanged when no correction is asked for.
  std::vector<double> scale(static_cast<std::size_t>(horizon_weeks), 1.0);
  if (correction.level > 0.0 || correction.trend > 0.0) {
    // `back` counts from the window's last week: 0 is the last, 1 the one before. Both lists are
    // read from their ends, which line up only while the counts stop at the window's end, so this
    // must run before the projection appends to them. A window too short for `back` gives NaN.
    auto residual = [&](std::size_t back) {
      if (observed.size() <= back) return static_cast<double>(NAN);
      std::vector<double> counts;
      counts.reserve(filtered.particles.size());
      for (const assimilation::FilterParticle& particle : filtered.particles) {
        counts.push_back(particle.counts[particle.counts.size() - 1 - back]);
      }
      return assimilation::log_residual(counts, observed[observed.size() - 1 - back]);
    };
    scale = correction.factors(residual(0), residual(1), horizon_weeks);
  }
  std::vector<core::Table> series;
  series.reserve(filtered.particles.size());
  for (assimilation::FilterParticle& particle : filtered.particles) {
    // The level is read once, before the walk changes log_multiplier, so it stays fixed over the
    // horizon: either the particle's filtered value or 0, a multiplier of 1.
    const double level = settings.projection_toward_filtered ? particle.log_multiplier : 0.0;
    for (long k = 0; k < horizon_weeks; ++k) {
      // The walk moves before the week is simulated, so the first projected week already differs
      // from the filter's last multiplier.
      particle.log_multiplier = projection_walk.next_toward(level, particle.log_multiplier, rng);
      const double mean = advance_week(particle, settings.window_weeks + k, rng);
      // Scale and noise touch only the reported count. The state was already updated from the
      // plain simulation, so neither feeds into later weeks.
      particle.counts.push_back(projection_noise.sample(rng, mean * scale[static_cast<std::size_t>(k)]));
    }
    // Holds only if the filter left one count per window week on each particle, in addition to
    // those from before the window and the projected ones.
    if (particle.counts.size() != labels.size()) {
      throw core::RuntimeError("A filtered particle's series does not match its output periods");
    }
    core::Table table;
    table.set_column("date", core::DateColumn(labels.begin(), labels.end()));
    table.set_column("value", core::NumberColumn(particle.counts.begin(), particle.counts.end()));
    series.push_back(std::move(table));
  }
  return series;
}

}  // namespace forecast
