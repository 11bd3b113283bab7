/*
 * Turns a strategy's named options into typed values, falling back to a default or to nullopt when
 * a name is missing. The constructor checks the names once; each getter then looks its option up
 * through find, tests the variant for the kinds it takes and hands anything else to wrong_kind,
 * which throws. An option that is present but holds the absent value counts as missing only for
 * the optional getters.
 */
#include "calibration/option_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"

namespace calibration {
namespace {

// A double passes only if a cast to std::int64_t is exact and in range: the bound lies just below
// 2^63, beyond which the cast is undefined. 3.0 passes; 3.5, NaN and infinity do not.
bool whole(double v) { return std::isfinite(v) && v == std::floor(v) && std::abs(v) < 9.2e18; }

}  // namespace

// Only a reference to the options is kept, so they must outlive the reader.
OptionReader::OptionReader(const Options& options, const std::string& strategy, const std::vector<std::string>& allowed)
    : options_(options) {
  for (const auto& [name, value] : options) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw core::InvalidValueError(fmt::format("Strategy '{}' does not take the option '{}'; its options are {}",
                                                strategy, name, core::quoted_list(allowed)));
    }
  }
}

const OptionValue* OptionReader::find(const std::string& name) const { return options_.get(name); }

void OptionReader::wrong_kind(const std::string& name, const std::string& expected, const OptionValue& value) const {
  throw core::InvalidValueError(fmt::format("Option '{}' must be {}, got {}", name, expected, option_kind(value)));
}

std::int64_t OptionReader::integer(const std::string& name, std::int64_t fallback, std::int64_t minimum) const {
  const OptionValue* value = find(name);
  std::int64_t result = fallback;
  if (value != nullptr) {
    // bool is an alternative of its own in the variant, so true is refused here rather than read
    // as 1.
    if (const auto* i = std::get_if<std::int64_t>(value)) {
      result = *i;
    } else if (const auto* d = std::get_if<double>(value); d != nullptr && whole(*d)) {
      result = static_cast<std::int64_t>(*d);
    } else {
      wrong_kind(name, "an integer", *value);
    }
  }
  // The fallback is checked as well: a missing option with fallback 0 and minimum 1 throws.
  if (result < minimum) {
    throw core::InvalidValueError(fmt::format("Option '{}' must be at least {}, got {}", name, minimum, result));
  }
  return result;
}

std::optional<std::int64_t> OptionReader::optional_integer(const std::string& name) const {
  const OptionValue* value = find(name);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(value)) return *i;
  if (const auto* d = std::get_if<double>(value); d != nullptr && whole(*d)) return static_cast<std::int64_t>(*d);
  // wrong_kind never returns, which is why no value follows it here or at the end of the other
  // getters.
  wrong_kind(name, "an integer", *value);
}

NumberOption OptionReader::number(const std::string& name, double fallback) const {
  const OptionValue* value = find(name);
  // A fallback counts as not given as an integer, whatever its value.
  if (value == nullptr) return {fallback, false};
  if (const auto* i = std::get_if<std::int64_t>(value)) return {static_cast<double>(*i), true};
  if (const auto* d = std::get_if<double>(value)) return {*d, false};
  wrong_kind(name, "a number", *value);
}

std::optional<double> OptionReader::optional_number(const std::string& name) const {
  const OptionValue* value = find(name);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  // The absent value has to be filtered out before this call, since number() would refuse it. The
  // option is known to exist by now, so the 0.0 is never used.
  return number(name, 0.0).value;
}

bool OptionReader::boolean(const std::string& name, bool fallback) const {
  const OptionValue* value = find(name);
  if (value == nullptr) return fallback;
  if (const auto* b = std::get_if<bool>(value)) return *b;
  wrong_kind(name, "true or false", *value);
}

std::optional<std::vector<double>> OptionReader::optional_number_list(const std::string& name) const {
  const OptionValue* value = find(name);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  if (const auto* list = std::get_if<std::vector<double>>(value)) return *list;
  wrong_kind(name, "a list of numbers", *value);
}

std::optional<double> OptionReader::optional_seconds(const std::string& name) const {
  const OptionValue* value = find(name);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  // Seconds counts in seconds as a double, so a duration of 1.5 s and the plain number 1.5 give
  // the same result.
  if (const auto* s = std::get_if<Seconds>(value)) return s->count();
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(value)) return *d;
  wrong_kind(name, "a duration or a number of seconds", *value);
}

std::optional<PerturbationMap> OptionReader::optional_perturbations(const std::string& name) const {
  const OptionValue* value = find(name);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  // The copied map holds shared pointers, so updating a kernel through it changes the kernel the
  // caller supplied.
  if (const auto* map = std::get_if<PerturbationMap>(value)) return *map;
  wrong_kind(name, "a map of perturbation kernels (which a definition cannot express)", *value);
}

}  // namespace calibration
