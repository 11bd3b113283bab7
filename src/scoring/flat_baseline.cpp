/*
 * Builds quantile forecasts from one series in two ways. The options and history are checked
 * first, then the symmetrised changes are sorted once and shared by all horizons. Week one reads
 * its quantiles straight from those changes; later weeks keep one running sum per sample, add a
 * reshuffled set of changes each week and read quantiles from a recentred copy.
 */
#include "scoring/flat_baseline.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/quantile.hpp"
#include "core/random.hpp"

namespace scoring {
namespace {

// A missing week makes both differences that touch it non-finite, so a gap drops two changes and
// is never bridged. The history 10, 13, 12 gives -3, -1, 1, 3, sorted because the quantile lookup
// needs order.
std::vector<double> symmetrised_changes(std::span<const double> history) {
  std::vector<double> changes;
  for (std::size_t i = 1; i < history.size(); ++i) {
    const double d = history[i] - history[i - 1];
    if (!std::isfinite(d)) continue;
    changes.push_back(d);
    changes.push_back(-d);
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

// Fisher-Yates from the back: each position swaps with one drawn from the part not yet settled,
// itself included.
void shuffle(std::vector<double>& values, core::Rng& rng) {
  for (std::size_t i = values.size(); i > 1; --i) {
    std::swap(values[i - 1], values[core::uniform_index(rng, i)]);
  }
}

// The draws' quantiles after shifting them so that their median is `median`.
QuantileForecast quantiles_with_median(std::vector<double> draws, double median, const std::vector<double>& levels) {
  // The draws are a copy, so sorting does not reorder the caller's paths.
  std::sort(draws.begin(), draws.end());
  const double shift = core::quantile_of_sorted(draws, 0.5) - median;
  QuantileForecast out{levels, {}};
  // The shift comes before the floor at zero, so a non-negative median stays exact: with a shift
  // of 2, a draw quantile of 1 becomes -1 and then 0.
  for (double level : levels) out.values.push_back(std::max(0.0, core::quantile_of_sorted(draws, level) - shift));
  return out;
}

void check_options(const FlatBaselineOptions& options) {
  if (options.weeks_ahead < 1) {
    throw core::InvalidValueError(
        fmt::format("flat baseline: weeks ahead must be at least 1, not {}", options.weeks_ahead));
  }
  if (options.samples < 2) {
    throw core::InvalidValueError(fmt::format("flat baseline: needs at least 2 samples, not {}", options.samples));
  }
  // The zeros only fill the value side; equal values pass the check, so the levels alone decide.
  check_quantile_forecast({options.levels, std::vector<double>(options.levels.size(), 0.0)}, "flat baseline levels");
}

}  // namespace

std::vector<double> hub_quantile_levels() {
  std::vector<double> levels{0.01, 0.025};
  for (int i = 1; i <= 19; ++i) levels.push_back(i / 20.0);
  levels.push_back(0.975);
  levels.push_back(0.99);
  return levels;
}

std::vector<QuantileForecast> flat_baseline(std::span<const double> history, const FlatBaselineOptions& options) {
  check_options(options);
  if (history.empty() || !std::isfinite(history.back())) {
    throw core::InvalidValueError("flat baseline: the history has no last observed value");
  }
  const double last = history.back();
  const std::vector<double> changes = symmetrised_changes(history);
  if (changes.empty()) throw core::InvalidValueError("flat baseline: the history has no week-to-week change");

  std::vector<QuantileForecast> forecasts;
  QuantileForecast one_week{options.levels, {}};
  for (double level : options.levels) {
    // The set is symmetric, so its 0.5 quantile is 0 and the median stays at the last value.
    one_week.values.push_back(std::max(0.0, last + core::quantile_of_sorted(changes, level)));
  }
  forecasts.push_back(std::move(one_week));
  if (options.weeks_ahead == 1) return forecasts;

  std::vector<double> steps(options.samples);
  // At least 2 samples were required above, so this is never zero; 5 samples read levels 0, 0.25,
  // 0.5, 0.75 and 1.
  const double last_index = static_cast<double>(options.samples - 1);
  for (std::size_t j = 0; j < options.samples; ++j) {
    steps[j] = core::quantile_of_sorted(changes, static_cast<double>(j) / last_index);
  }
  std::vector<double> paths(options.samples, last);
  // All paths start equal, so the first step needs no shuffle.
  for (std::size_t j = 0; j < options.samples; ++j) paths[j] += steps[j];
  core::Rng rng(options.seed);
  for (int h = 2; h <= options.weeks_ahead; ++h) {
    // Without a new order, each path would repeat its own change every week and the spread would
    // grow in proportion to the weeks.
    shuffle(steps, rng);
    for (std::size_t j = 0; j < options.samples; ++j) paths[j] += steps[j];
    // Only the copy is shifted and floored; the paths carry on unchanged into the next week.
    forecasts.push_back(quantiles_with_median(paths, last, options.levels));
  }
  return forecasts;
}

}  // namespace scoring
