#pragma once
// The validating walk: visits every node depth-first, a node before its parts, and refuses the
// first one the whitelist does not allow.
#include <string>
#include <unordered_set>

#include "expr/ast.hpp"
#include "expr/eval_model.hpp"

namespace expr {

class SafeAST {
 public:
  explicit SafeAST(const EvalModel& model);
  // Completes, or throws ValidationException at the first refused node.
  void visit(const Node& node) const;

 private:
  const EvalModel& model_;
  std::unordered_set<std::string> nodes_;
  std::unordered_set<std::string> allowed_functions_;
  std::unordered_set<std::string> attributes_;
};

}  // namespace expr
