/*
 * Checks an expression tree against the whitelists of an EvalModel. The three lists are copied
 * into sets, but imported functions are looked up in the model itself, so the model must outlive
 * the checker.
 */
#include "expr/safe_ast.hpp"

#include "expr/errors.hpp"

namespace expr {

SafeAST::SafeAST(const EvalModel& model)
    : model_(model),
      nodes_(model.nodes.begin(), model.nodes.end()),
      allowed_functions_(model.allowed_functions.begin(), model.allowed_functions.end()),
      attributes_(model.attributes.begin(), model.attributes.end()) {}

void SafeAST::visit(const Node& node) const {
  const char* kind = kind_name(node.kind);
  if (!nodes_.count(kind)) {
    throw ValidationException(std::string("Node type '") + kind + "' is not allowed. (whitelist it manually)");
  }
  if (node.kind == NodeKind::Attribute && !attributes_.count(node.name)) {
    throw ValidationException("Attribute " + node.name + " is not allowed");
  }
  if (node.kind == NodeKind::Call) {
    // The callee is the first part, so a Call node must have at least one part.
    const Node& func = *node.parts.front();
    if (func.kind == NodeKind::Name) {
      if (!allowed_functions_.count(func.name) && !model_.imported_functions.contains(func.name)) {
        throw ValidationException("Call to function " + func.name + "() is not allowed");
      }
    } else if (func.kind != NodeKind::Attribute) {
      // An attribute callee gets past this test because the loop below visits it and checks its
      // name.
      throw ValidationException("Indirect function call");
    }
  }
  for (const NodePtr& part : node.parts) visit(*part);
}

}  // namespace expr
