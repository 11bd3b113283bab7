#pragma once
// Writes a definition tree back as a YAML document that the reader turns into the same tree:
// texts are always quoted (a quoted scalar stays text), numbers, booleans, dates and nulls are
// written in the plain forms the reader resolves to their kinds.
#include <string>

#include "core/tree.hpp"

namespace hub {

// Block-style YAML of `tree` (a map or a list at the top), ending with a line break.
std::string to_yaml(const core::TreeValue& tree);

}  // namespace hub
