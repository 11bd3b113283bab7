#pragma once
// The keys a definition may hold, and warnings for the ones it holds that nothing reads.
#include <string>
#include <vector>

#include "core/tree.hpp"

namespace definition {

// One warning per key that the definition schema does not name, in document order, each naming
// the file, line and key path and, when one is close, the key that was probably meant:
// "definition.yaml: line 40: sim_definition.calibration.truth_data.frequncy: unknown key, ignored;
// did you mean frequency?". Free-named maps (parameters, initial conditions) and the strategy
// options (checked by the strategy itself) are not looked into. `source` names the file.
// A stage that reads a new key adds it to the schema in key_schema.cpp, or every definition that
// uses the key draws this warning.
std::vector<std::string> unknown_key_warnings(const core::TreeValue& document, const std::string& source);

}  // namespace definition
