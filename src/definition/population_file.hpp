#pragma once
// The population file of a run folder: {"location": {name, population, contact_matrices}}.
#include <string>
#include <vector>

#include "core/tree.hpp"
#include "population/population.hpp"

namespace definition {

// Builds the population from the parsed JSON `document` of `file`. A contact matrix whose row
// count differs from the number of groups, or whose first row's length differs from its row
// count, is left out with its messages appended to `messages`; every other fault is an error.
population::Population population_from_json(const core::TreeValue& document, const std::string& file,
                                            std::vector<std::string>& messages);

}  // namespace definition
