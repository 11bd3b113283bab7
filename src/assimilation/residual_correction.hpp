#pragma once
// A correction of the projected weeks by the filter's last residuals (opt-in).
//
// The filter leaves the model's weekly admissions near the observations, not on them, and where
// the model's dynamics and the data part ways (a peak the model turns later than the data do, a
// plateau it turns into a decline) the gap of the last weeks persists into the projections. As in
// the error correction of hydrological forecasts, the projections are moved by the residuals of
// the last observed weeks: with
//   r_t = log((y_t + 1) / (median_i c_i,t + 1)),
// c_i,t the filtered particles' counts of week t and y_t its observation, projected week j (1 for
// the first week after the window's last, T) is multiplied by
//   exp(level r_T + (r_T - r_(T-1)) (trend + trend^2 + ... + trend^j)),
// the last residual carried on in part (`level`) and its last weekly change carried on damped
// (`trend`), so that the change it adds in all stays below trend / (1 - trend) times that change.
// Both 0: no correction.
#include <span>
#include <vector>

namespace assimilation {

struct ResidualCorrection {
  double level = 0.0;  // share of the last week's log residual, in [0, 1]
  double trend = 0.0;  // damping of the last weekly change of the log residual, in [0, 1)

  // InvalidValueError when level is outside [0, 1] or trend outside [0, 1).
  void check() const;

  // The factor of each of `weeks` projected weeks from the log residuals of the window's last
  // week and of the week before it (NaN where the observation is missing: no level without the
  // last, no trend without both).
  std::vector<double> factors(double last, double before, long weeks) const;
};

// The median of `counts` (the mean of the two middle values for an even number); NaN when empty.
double median(std::span<const double> counts);

// log((observed + 1) / (median(counts) + 1)); NaN when the observation is missing or there is no
// count.
double log_residual(std::span<const double> counts, double observed);

}  // namespace assimilation
