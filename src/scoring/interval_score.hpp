#pragma once
// Scores of one probabilistic forecast against the value that was later observed: the
// weighted interval score (WIS) with its three parts, the absolute error of the median and
// the coverage of central intervals.
//
// A forecast is a set of quantiles. With K central intervals (levels alpha/2 and 1 - alpha/2)
// and the median m,
//   WIS = (0.5 |y - m| + sum_k (alpha_k / 2) IS_k) / (K + 0.5),
//   IS  = (u - l) + (2 / alpha) (l - y) [y < l] + (2 / alpha) (y - u) [y > u].
// The same number is twice the mean pinball loss over the 2K + 1 quantiles (the quantile
// form), which holds for any set of levels. The parts split the interval form:
//   dispersion       = sum_k (alpha_k / 2) (u_k - l_k) / (K + 0.5)
//   over-prediction  = (0.5 (m - y)[y < m] + sum_k (l_k - y)[y < l_k]) / (K + 0.5)
//   under-prediction = (0.5 (y - m)[y > m] + sum_k (y - u_k)[y > u_k]) / (K + 0.5)
// and add up to the WIS.
#include <string>
#include <vector>

namespace scoring {

// Quantile levels strictly increasing inside (0, 1); values finite and never decreasing.
struct QuantileForecast {
  std::vector<double> levels;
  std::vector<double> values;
};

// Throws InvalidValueError "<where>: <what is wrong>" when the forecast breaks the rules above.
void check_quantile_forecast(const QuantileForecast& forecast, const std::string& where);

struct CentralInterval {
  double alpha = 0;  // the interval holds 1 - alpha of the predictive mass
  double lower = 0;
  double upper = 0;
};

// The same forecast as a median and central intervals (widest first).
struct IntervalForecast {
  double median = 0;
  std::vector<CentralInterval> intervals;
};

// Pairs every level below 0.5 with its mirror 1 - level. Throws InvalidValueError naming `where`
// when the forecast is unsound, has no median or has a level without its mirror.
IntervalForecast to_intervals(const QuantileForecast& forecast, const std::string& where = "forecast");

struct WisParts {
  double wis = 0;
  double dispersion = 0;
  double overprediction = 0;
  double underprediction = 0;
};

// The interval form, with its parts.
WisParts weighted_interval_score(const IntervalForecast& forecast, double observed);

// The quantile form: twice the mean pinball loss over the levels. The forecast must be sound
// (check_quantile_forecast); it needs no median nor mirrored levels.
double weighted_interval_score_quantile_form(const QuantileForecast& forecast, double observed);

// The value at `level`; throws InvalidValueError naming `where` when the forecast has no such level.
double quantile_at(const QuantileForecast& forecast, double level, const std::string& where = "forecast");

// Whether the central interval holding `coverage` of the mass (levels (1 -/+ coverage) / 2)
// holds the observation, ends included.
bool covers(const QuantileForecast& forecast, double coverage, double observed, const std::string& where = "forecast");

// Everything scored for one forecasting task.
struct TaskScores {
  WisParts wis;
  double absolute_error = 0;  // of the median
  bool covered_50 = false;
  bool covered_95 = false;
};

// Checks the forecast, then scores it. Throws InvalidValueError naming `where` for an unsound
// forecast, a missing median, 0.25/0.75 or 0.025/0.975 level, or a non-finite observation.
TaskScores score_task(const QuantileForecast& forecast, double observed, const std::string& where = "forecast");

}  // namespace scoring
