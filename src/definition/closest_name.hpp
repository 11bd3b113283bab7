#pragma once
// The known name a misspelt one was most likely meant to be, for "did you mean ...?" hints.
#include <optional>
#include <string>
#include <vector>

namespace definition {

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The first of `known` at the smallest edit distance from `name`, when that distance is small for
// the name's length (1 for names up to 4 characters, 2 up to 8, then 3) and not 0.
std::optional<std::string> closest_name(const std::string& name, const std::vector<std::string>& known);

}  // namespace definition
