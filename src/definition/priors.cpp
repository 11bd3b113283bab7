/*
 * Turns a written prior distribution into a sampling object, and separately lists what is wrong
 * with one. Both paths share the two conversion functions, so a validity check examines the same
 * shape that a run would sample from. Building throws at the first key or type it cannot use,
 * while the listing collects readable messages and returns them. The listing assumes the structure
 * is already sound: a type, a params map and the family's keys must be present.
 */
#include "definition/priors.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/number_format.hpp"
#include "core/quoted_list.hpp"

namespace definition {

// The bounds are passed on in standard deviations from the mean, not in the parameter's own units:
// mean 10, sd 2, min 4 and max 16 give a = -3 and b = 3. An infinite bound stays infinite. sd must
// not be 0, as it divides both.
calibration::PriorPtr truncnorm_from_mean_sd_bounds(double mean, double sd, double min_val, double max_val) {
  const double a = (min_val - mean) / sd;
  const double b = (max_val - mean) / sd;
  return calibration::Prior::truncated_normal(a, b, mean, sd);
}

// Solves mean = shape * scale and variance = shape * scale^2 for the two gamma parameters: mean 6
// and sd 3 give shape 4 and scale 1.5. Both inputs are divisors, so neither may be 0.
calibration::PriorPtr gamma_from_mean_sd(double mean, double sd, double min_val) {
  const double shape = (mean * mean) / (sd * sd);
  const double scale = (sd * sd) / mean;
  return calibration::Prior::gamma(shape, scale, min_val);
}

calibration::PriorPtr get_prior(const core::TreeValue& distribution, const TreePlace& place) {
  const core::TreeValue& type = require_key(distribution, "type", place);
  const std::string name = type.to_text();
  const bool is_text = type.is_text();
  // A type that is not text is refused too, and its text form appears in the message. This comes
  // before params is read, so an unknown family is reported ahead of a missing key.
  if (!is_text || (name != "uniform" && name != "truncated normal" && name != "gamma")) {
    throw core::InvalidValueError("Invalid distribution type: " + core::clipped_value(name));
  }
  const TreePlace params_place = place.child("params");
  const core::TreeValue& params = require_key(distribution, "params", place);
  auto param = [&](const char* key) {
    return require_number(require_key(params, key, params_place), params_place.child(key));
  };
  if (name == "uniform") {
    const double low = param("low");
    const double high = param("high");
    // The second argument is the width, not the upper end: low 2 and high 5 pass 2 and 3.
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

namespace {

// A written family parameter as it reads: a boolean is refused rather than read as 0 or 1.
struct Written {
  const char* key;
  double value = 0.0;
  // False after a boolean; value then stays 0.0 and must not be compared.
  bool is_number = true;
};

std::string number_text(double value) { return core::format_number(value); }

}  // namespace

std::vector<std::string> prior_problems(const std::string& name, const core::TreeValue& distribution) {
  std::vector<std::string> problems;
  const core::TreeMap& record = distribution.as_map();
  const std::string family = record.get("type")->as_text();
  const core::TreeMap& params = record.get("params")->as_map();
  auto say = [&](const std::string& what) {
    problems.push_back("Invalid prior for " + core::clipped_value(name) + ": " + family + " " + what);
  };
  auto read = [&](const char* key) {
    const core::TreeValue& value = *params.get(key);
    Written w{key};
    if (value.is_bool()) {
      w.is_number = false;
      say(std::string(key) + " must be a number, got boolean " + (value.as_bool() ? "true" : "false"));
    } else {
      w.value = *value.number();
    }
    return w;
  };
  // A finite number; for a bound that may be open, +-infinity too (never NaN).
  auto finite = [&](const Written& w, bool infinite_allowed = false) {
    // No message here, because read has already reported the boolean.
    if (!w.is_number) return false;
    if (std::isfinite(w.value) || (infinite_allowed && std::isinf(w.value))) return true;
    say(std::string(w.key) + " must be a finite number, got " + number_text(w.value));
    return false;
  };
  auto positive = [&](const Written& w) {
    if (!finite(w)) return false;
    if (w.value > 0.0) return true;
    say(std::string(w.key) + " must be greater than 0, got " + number_text(w.value));
    return false;
  };
  auto ordered = [&](const Written& lower, const Written& upper) {
    // Equal bounds fail as well, since the interval would be empty.
    if (upper.value > lower.value) return true;
    say(std::string(upper.key) + " must be greater than " + lower.key + ", got " + lower.key + " " +
        number_text(lower.value) + " and " + upper.key + " " + number_text(upper.value));
    return false;
  };
  if (family == "uniform") {
    const Written low = read("low"), high = read("high");
    // Both ends are checked before the results are combined, so two faults give two messages. The
    // width can overflow although each end is finite: -1e308 to 1e308 gives infinity.
    const bool low_finite = finite(low);
    const bool high_finite = finite(high);
    if (low_finite && high_finite && ordered(low, high) && !std::isfinite(high.value - low.value)) {
      say("interval from low " + number_text(low.value) + " to high " + number_text(high.value) +
          " is too wide to sample");
    }
  } else if (family == "truncated normal") {
    const Written mean = read("mean"), sd = read("sd"), min = read("min"), max = read("max");
    const bool mean_finite = finite(mean);
    const bool sd_positive = positive(sd);
    const bool min_number = finite(min, true);
    const bool max_number = finite(max, true);
    // The prior is built only once sd is known to be positive and the bounds are ordered, which
    // keeps one fault from causing a second, misleading message.
    const bool shape = mean_finite && sd_positive;
    const bool bounds = min_number && max_number && ordered(min, max);
    if (shape && bounds && !truncnorm_from_mean_sd_bounds(mean.value, sd.value, min.value, max.value)->is_valid()) {
      say("with mean " + number_text(mean.value) + " and sd " + number_text(sd.value) +
          " has no probability between min " + number_text(min.value) + " and max " + number_text(max.value));
    }
  } else if (family == "gamma") {
    const Written mean = read("mean"), sd = read("sd");
    const bool mean_positive = positive(mean);
    const bool sd_positive = positive(sd);
    // Finite, positive inputs can still give an unusable shape, because squaring may underflow or
    // overflow: mean 1e-200 with sd 1 gives shape 0.
    if (mean_positive && sd_positive && !gamma_from_mean_sd(mean.value, sd.value)->is_valid()) {
      say("with mean " + number_text(mean.value) + " and sd " + number_text(sd.value) + " cannot be sampled");
    }
  }
  return problems;
}

}  // namespace definition
