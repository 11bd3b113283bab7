/*
 * Reads one value entry into a ValueEntry and leaves the policy to the caller. An unknown type
 * comes back as Kind::Other with its text, and the problems of a prior travel in the result, so
 * parameters and initial conditions can each decide when to throw or to report.
 */
#include "definition/entries.hpp"

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/priors.hpp"

namespace definition {

ValueEntry read_value_entry(const core::TreeValue& entry, const TreePlace& place, const std::string& name) {
  ValueEntry out;
  const core::TreeValue& type = require_key(entry, "type", place);
  out.type = type.to_text();
  // The type must really be text; out.type holds the text form of any kind of value, kept for the
  // message.
  if (type.is_text() && out.type == "fixed") {
    out.kind = ValueEntry::Kind::Fixed;
    out.value = require_number(require_key(entry, "value", place), place.child("value"));
  } else if (type.is_text() && out.type == "fitting") {
    out.kind = ValueEntry::Kind::Fitting;
    const core::TreeValue& distribution = require_key(entry, "distribution", place);
    out.prior = get_prior(distribution, place.child("distribution"));
    out.problems = prior_problems(name, distribution);
  }
  return out;
}

bool read_by_age(const core::TreeValue& entry, const TreePlace& place) {
  const core::TreeValue& by_age = require_key(entry, "by_age", place);
  if (auto number = by_age.number()) return *number != 0.0;
  return true;
}

void throw_invalid_parameter_type(const std::string& type) {
  throw core::InvalidValueError("Invalid parameter type: " + core::clipped_value(type));
}

}  // namespace definition
