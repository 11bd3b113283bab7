#pragma once
// Parameter entries ({by_age, value}) and value entries ({type: fixed|fitting, value |
// distribution}), shared by the parameters and the initial conditions.
#include <string>
#include <vector>

#include "calibration/prior.hpp"
#include "core/tree.hpp"
#include "definition/tree_access.hpp"

namespace definition {

struct ValueEntry {
  enum class Kind { Fixed, Fitting, Other };
  Kind kind = Kind::Other;
  std::string type;             // the type as written, for the message of an unknown one
  double value = 0.0;           // Fixed
  calibration::PriorPtr prior;  // Fitting
  // Fitting: why the prior cannot be sampled (see prior_problems); validation messages for
  // error.msg, not errors raised at once.
  std::vector<std::string> problems;
};

// Reads the entry's type, then only what that type needs: `value` for "fixed", the prior of
// `distribution` for "fitting", nothing for any other type. `name` is the sampled name, for the
// messages of a prior that cannot be sampled.
ValueEntry read_value_entry(const core::TreeValue& entry, const TreePlace& place, const std::string& name);

// The entry's `by_age`: false and 0 mean one value for all groups, anything else by age.
// MissingKeyError when it is missing or null.
bool read_by_age(const core::TreeValue& entry, const TreePlace& place);

// "Invalid parameter type: <type>".
[[noreturn]] void throw_invalid_parameter_type(const std::string& type);

}  // namespace definition
