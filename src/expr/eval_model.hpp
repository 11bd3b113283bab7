#pragma once
// The whitelist model: which syntax-tree node kinds, functions and attributes an expression may use.
#include <string>
#include <vector>

#include "core/ordered_map.hpp"
#include "expr/value.hpp"

namespace expr {

struct EvalModel {
  std::vector<std::string> nodes;
  std::vector<std::string> allowed_functions;
  core::OrderedMap<std::string, Function> imported_functions;
  std::vector<std::string> attributes;

  EvalModel clone() const { return *this; }
};

// The default whitelist (32 node kinds, nothing else).
const EvalModel& base_eval_model();
// The engine's whitelist: the default one plus "Mult" and "Pow".
const EvalModel& engine_eval_model();

}  // namespace expr
