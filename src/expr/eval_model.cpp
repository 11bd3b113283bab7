/*
 * Builds the two whitelists once each, on the first call, and hands out references that stay valid
 * for the rest of the run.
 */
#include "expr/eval_model.hpp"

namespace expr {

const EvalModel& base_eval_model() {
  static const EvalModel model{
      {"Num",  "Str",       "Expression", "Constant",     "Compare", "Eq",    "NotEq",   "Gt",
       "GtE",  "Lt",        "LtE",        "Name",         "Load",    "BinOp", "Add",     "Sub",
       "USub", "Subscript", "Index",      "BoolOp",       "And",     "Or",    "UnaryOp", "Not",
       "In",   "NotIn",     "IfExp",      "NameConstant", "Div",     "Mod",   "Is",      "IsNot"},
      {},
      {},
      {}};
  return model;
}

const EvalModel& engine_eval_model() {
  static const EvalModel model = [] {
    // Works on a clone, so the added node kinds never reach expressions checked against the
    // default whitelist.
    EvalModel m = base_eval_model().clone();
    m.nodes.push_back("Mult");
    m.nodes.push_back("Pow");
    return m;
  }();
  return model;
}

}  // namespace expr
