/*
 * Validates a quantile forecast and scores it against one observation. The central path goes
 * through the soundness check, then the pairing of levels into central intervals, then the
 * weighted sum of width and misses; the median error and coverage are looked up in the original
 * quantiles. The functions share no state, and every level lookup uses the same tolerance. The
 * scoring functions themselves do not validate, so a forecast has to be checked before it reaches
 * them.
 */
#include "scoring/interval_score.hpp"

#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace scoring {
namespace {

// Levels are read from text ("0.975"), so 1 - 0.975 and 0.025 differ in the last bits.
constexpr double kLevelTolerance = 1e-9;

bool same_level(double a, double b) { return std::abs(a - b) <= kLevelTolerance; }

// Returns -1 when the level is absent, so callers must test the sign before casting to an index.
std::ptrdiff_t find_level(const QuantileForecast& forecast, double level) {
  for (std::size_t i = 0; i < forecast.levels.size(); ++i) {
    if (same_level(forecast.levels[i], level)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw core::InvalidValueError(fmt::format("{}: {}", where, what));
}

// Levels in messages as written in files: 0.025, not 0.025000000000000022.
std::string level_text(double level) { return fmt::format("{:.10g}", level); }

// At level 0.9 with quantile 10, observing 14 costs 0.9 * 4 = 3.6 but observing 6 only 0.1 * 4 =
// 0.4: a high quantile is punished mostly for being exceeded.
double pinball_loss(double level, double quantile, double observed) {
  const double below = observed < quantile ? 1.0 : 0.0;
  return (below - level) * (quantile - observed);
}

}  // namespace

void check_quantile_forecast(const QuantileForecast& forecast, const std::string& where) {
  const auto& levels = forecast.levels;
  const auto& values = forecast.values;
  if (levels.empty()) fail(where, "no quantiles");
  if (levels.size() != values.size()) {
    fail(where, fmt::format("{} quantile levels but {} values", levels.size(), values.size()));
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Written as a negated range test so that a NaN level fails too.
    if (!(levels[i] > 0 && levels[i] < 1))
      fail(where, fmt::format("quantile level {} is not inside (0, 1)", level_text(levels[i])));
    if (!std::isfinite(values[i]))
      fail(where, fmt::format("the value at level {} is not a finite number", level_text(levels[i])));
    if (i == 0) continue;
    // The step must exceed the tolerance, or two levels could pass as distinct here and still
    // match as one in a lookup.
    if (!(levels[i] > levels[i - 1] + kLevelTolerance)) {
      fail(where,
           fmt::format("quantile levels must increase: {} after {}", level_text(levels[i]), level_text(levels[i - 1])));
    }
    // Equal neighbours are allowed, as when several low quantiles sit at zero.
    if (values[i] < values[i - 1]) {
      fail(where, fmt::format("quantiles decrease: {} at level {} after {} at level {}", values[i],
                              level_text(levels[i]), values[i - 1], level_text(levels[i - 1])));
    }
  }
}

IntervalForecast to_intervals(const QuantileForecast& forecast, const std::string& where) {
  check_quantile_forecast(forecast, where);
  const std::ptrdiff_t median = find_level(forecast, 0.5);
  if (median < 0) fail(where, "no median (level 0.5)");
  IntervalForecast out;
  out.median = forecast.values[static_cast<std::size_t>(median)];
  const std::size_t n = forecast.levels.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double level = forecast.levels[i];
    if (same_level(level, 0.5)) continue;
    // Mirrors are sought for levels on both sides of 0.5, so a lone 0.9 is refused as surely as a
    // lone 0.1.
    const std::ptrdiff_t mirror = find_level(forecast, 1 - level);
    if (mirror < 0)
      fail(where, fmt::format("level {} has no mirror level {}", level_text(level), level_text(1 - level)));
    // The lower level of each pair makes the interval: 0.025 pairs with 0.975 and gives alpha
    // 0.05. Rising levels therefore yield the widest interval first.
    if (level > 0.5) continue;
    out.intervals.push_back({2 * level, forecast.values[i], forecast.values[static_cast<std::size_t>(mirror)]});
  }
  return out;
}

// The weight alpha / 2 cancels the 2 / alpha of the miss penalty, so misses are added unweighted.
// With median 10, one interval 8 to 12 at alpha 0.5 and 15 observed, dispersion is 1 and
// under-prediction 2.5 + 3 = 5.5; divided by 1.5, the WIS is about 4.33.
WisParts weighted_interval_score(const IntervalForecast& forecast, double observed) {
  WisParts parts;
  const double y = observed;
  const double m = forecast.median;
  if (y < m) parts.overprediction += 0.5 * (m - y);
  if (y > m) parts.underprediction += 0.5 * (y - m);
  for (const CentralInterval& interval : forecast.intervals) {
    parts.dispersion += interval.alpha / 2 * (interval.upper - interval.lower);
    if (y < interval.lower) parts.overprediction += interval.lower - y;
    if (y > interval.upper) parts.underprediction += y - interval.upper;
  }
  // With no intervals the scale is 0.5, which leaves the plain absolute error of the median.
  const double scale = static_cast<double>(forecast.intervals.size()) + 0.5;
  parts.dispersion /= scale;
  parts.overprediction /= scale;
  parts.underprediction /= scale;
  parts.wis = parts.dispersion + parts.overprediction + parts.underprediction;
  return parts;
}

double weighted_interval_score_quantile_form(const QuantileForecast& forecast, double observed) {
  double sum = 0;
  for (std::size_t i = 0; i < forecast.levels.size(); ++i) {
    sum += pinball_loss(forecast.levels[i], forecast.values[i], observed);
  }
  return 2 * sum / static_cast<double>(forecast.levels.size());
}

// Looks the level up and never interpolates between neighbours.
double quantile_at(const QuantileForecast& forecast, double level, const std::string& where) {
  const std::ptrdiff_t i = find_level(forecast, level);
  if (i < 0) fail(where, fmt::format("no quantile at level {}", level_text(level)));
  return forecast.values[static_cast<std::size_t>(i)];
}

// Coverage 0.95 asks for levels 0.025 and 0.975; the computed levels can be off in the last bits,
// which the lookup tolerates.
bool covers(const QuantileForecast& forecast, double coverage, double observed, const std::string& where) {
  const double lower = quantile_at(forecast, (1 - coverage) / 2, where);
  const double upper = quantile_at(forecast, (1 + coverage) / 2, where);
  return lower <= observed && observed <= upper;
}

TaskScores score_task(const QuantileForecast& forecast, double observed, const std::string& where) {
  // A NaN compares false with every bound, so without this test the misses would vanish and the
  // WIS would be dispersion alone.
  if (!std::isfinite(observed)) fail(where, fmt::format("the observed value {} is not a finite number", observed));
  TaskScores scores;
  // This step validates the forecast, so it comes before the direct lookups below.
  scores.wis = weighted_interval_score(to_intervals(forecast, where), observed);
  scores.absolute_error = std::abs(observed - quantile_at(forecast, 0.5, where));
  scores.covered_50 = covers(forecast, 0.5, observed, where);
  scores.covered_95 = covers(forecast, 0.95, observed, where);
  return scores;
}

}  // namespace scoring
