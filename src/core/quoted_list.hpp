#pragma once
// Names as messages show them, the way the definition's own language writes a list of texts.
#include <string>
#include <vector>

namespace core {

// "['a', 'b']"; "[]" for no names. The names are not escaped.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace core
