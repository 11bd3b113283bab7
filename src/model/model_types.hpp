#pragma once
// Small value types shared by the model's files and by the engine that runs a model.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "core/array2d.hpp"
#include "core/datetime.hpp"
#include "core/ordered_map.hpp"

namespace model {

// A run's parameter arrays: parameter name -> time-by-age array (one row per simulation date,
// one column per demographic group), in the order of the run's parameter map.
using Definitions = core::OrderedMap<std::string, core::Array2D>;

// One date's contact layers: layer name -> G x G matrix. Entry (g, j) is the contact of one member
// of group g with members of group j. The engine's layer maps also hold "overall", their sum.
using LayerMap = core::OrderedMap<std::string, core::Array2D>;

// Name -> row (compartments in the state arrays, transition names in the count arrays).
using IndexMap = core::OrderedMap<std::string, std::size_t>;

// Compartment name -> initial count per group: G whole numbers, or one number for every group.
using InitialConditions = core::OrderedMap<std::string, std::vector<double>>;

// A date as callers give it: a text ("2020-03-01", or a date-time text) or a date-time.
using DateLike = std::variant<std::string, core::DateTime>;

// A text is read as a date-time (a date text is midnight); InvalidValueError naming a text that does not parse.
core::DateTime to_datetime(const DateLike& date);

}  // namespace model
