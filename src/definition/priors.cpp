#include "definition/priors.hpp"

#include "core/errors.hpp"

namespace definition {

calibration::PriorPtr truncnorm_from_mean_sd_bounds(double mean, double sd, double min_val, double max_val) {
  const double a = (min_val - mean) / sd;
  const double b = (max_val - mean) / sd;
  return calibration::Prior::truncated_normal(a, b, mean, sd);
}

calibration::PriorPtr gamma_from_mean_sd(double mean, double sd, double min_val) {
  const double shape = (mean * mean) / (sd * sd);
  const double scale = (sd * sd) / mean;
  return calibration::Prior::gamma(shape, scale, min_val);
}

calibration::PriorPtr get_prior(const core::TreeValue& distribution, const TreePlace& place) {
  const core::TreeValue& type = require_key(distribution, "type", place);
  const std::string name = type.to_text();
  const bool is_text = type.is_text();
  if (!is_text || (name != "uniform" && name != "truncated normal" && name != "gamma")) {
    throw core::InvalidValueError("Invalid distribution type: " + name);
  }
  const TreePlace params_place = place.child("params");
  const core::TreeValue& params = require_key(distribution, "params", place);
  auto param = [&](const char* key) {
    return require_number(require_key(params, key, params_place), params_place.child(key));
  };
  if (name == "uniform") {
    const double low = param("low");
    const double high = param("high");
    return calibration::Prior::uniform(low, high - low);
  }
  if (name == "truncated normal") {
    const double mean = param("mean");
    const double sd = param("sd");
    const double min_val = param("min");
    const double max_val = param("max");
    return truncnorm_from_mean_sd_bounds(mean, sd, min_val, max_val);
  }
  const double mean = param("mean");
  const double sd = param("sd");
  return gamma_from_mean_sd(mean, sd);
}

}  // namespace definition
