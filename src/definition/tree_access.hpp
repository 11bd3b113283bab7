#pragma once
// Typed reads from the definition tree with errors that say where the document went wrong:
// the key path, the file and, when known, the line.
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/tree.hpp"

namespace definition {

// A key path with the file it came from, for messages: "definition.yaml: line 12: sim_settings.dt".
struct TreePlace {
  std::string source;  // file name, or "" when the tree was built in memory
  std::string path;    // dotted key path

  // A key is shown as messages show a value (a very long one cut).
  TreePlace child(const std::string& key) const;
  std::string describe(const core::TreeValue& at) const;
};

// The map `value`; MissingKeyError when it is null, InvalidValueError for another kind.
const core::TreeMap& require_map(const core::TreeValue& value, const TreePlace& place);

// The entry `key` of the map `map_value` (at `place`); MissingKeyError when it is missing or null.
const core::TreeValue& require_key(const core::TreeValue& map_value, const std::string& key, const TreePlace& place);

// A number (integers, decimals and booleans); MissingKeyError when null, InvalidValueError otherwise.
double require_number(const core::TreeValue& value, const TreePlace& place);

// A date or date-time, or a text holding one (YYYY-MM-DD[ HH:MM[:SS]]); errors as above.
core::DateTime require_datetime(const core::TreeValue& value, const TreePlace& place);

// The text a scalar reads as where a name is expected (a number becomes its decimal text).
std::string scalar_text(const core::TreeValue& value, const TreePlace& place);

}  // namespace definition
