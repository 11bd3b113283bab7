#pragma once
// The body of the expression layer's fuzz entry point, shared with the test that replays its
// corpus: any byte string is parsed, validated and, when accepted, evaluated over plain numbers
// and small arrays. Only the evaluator's own exceptions may come out of the expression layer;
// anything else (a crash, a sanitizer report, another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "expr/expr.hpp"

namespace expr::fuzz {

inline const expr::Bindings& fuzz_bindings() {
  static const core::Array2D table = [] {
    core::Array2D t(3, 2);
    t.data = {1.0, 0.0, -2.5, 4.0, 1e308, -0.0};
    return t;
  }();
  static const std::vector<double> series = {0.5, 2.0};
  static const expr::Bindings env = [] {
    expr::Bindings b;
    b.insert_or_assign("a", expr::Value::integer(3));
    b.insert_or_assign("x", expr::Value::real(2.5));
    b.insert_or_assign("s", expr::Value::text("abc"));
    b.insert_or_assign("n", expr::Value::none());
    b.insert_or_assign("t", expr::Value::boolean(true));
    b.insert_or_assign("m", expr::Value::array(expr::Array::view(table)));
    b.insert_or_assign("v", expr::Value::array(expr::Array::view(series)));
    b.insert_or_assign("o", expr::Value::array(expr::Array::vector({7.0})));
    return b;
  }();
  return env;
}

// Every node kind allowed, with one callable: reaches the compile step's refusals and calls.
inline const expr::EvalModel& wide_model() {
  static const expr::EvalModel model = [] {
    expr::EvalModel m = expr::engine_eval_model().clone();
    for (const char* kind :
         {"Call", "Attribute", "UAdd", "Invert", "FloorDiv", "MatMult", "LShift", "RShift", "BitAnd", "BitOr", "BitXor",
          "Tuple", "Slice", "keyword", "Starred", "List", "Lambda", "arguments", "arg"}) {
      m.nodes.push_back(kind);
    }
    m.attributes = {"real"};
    m.imported_functions.insert_or_assign(
        "f", [](const std::vector<expr::Value>& args) { return args.empty() ? expr::Value::none() : args.front(); });
    return m;
  }();
  return model;
}

// True when the text compiled and evaluated under `model`, false when the evaluator refused it.
inline bool run(const std::string& text, const expr::EvalModel& model) {
  try {
    expr::Expr e(text, model);
    (void)e.repr();
    expr::Value v = e.eval(fuzz_bindings());
    (void)v.repr();
    if (v.is_number() || v.is_array()) (void)expr::to_rate_table(v, 3, 2);
    return true;
  } catch (const expr::EvalException&) {
    return false;
  }
}

// How many of the two models (the engine's and the wide one) evaluated the text: 0, 1 or 2.
inline int expression_text(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  return int{run(text, expr::engine_eval_model())} + int{run(text, wide_model())};
}

}  // namespace expr::fuzz
