#pragma once
// Rate expressions: parse, check against a whitelist, compile once, evaluate many times.
//
// Use from the model layer (the engine's whitelist, each distinct text compiled once):
//
//   expr::Bindings env;                                   // name -> value, arrays are NOT copied
//   env.insert_or_assign("infectious_period", expr::Value::of(params.at("infectious_period")));
//   env.insert_or_assign("ph", expr::Value::of(ph_array));  // core::Array2D (T x G), must outlive the call
//   expr::Value rate = expr::evaluate("1./infectious_period*(1 - ph)", env);
//   if (rate.is_array()) { const expr::Array& a = rate.as_array(); /* a.rows x a.cols, a.data */ }
//   else { double r = rate.to_double(); }                  // "0.25" gives a plain number
//
//   // or, for a full T x G table whatever the result's shape (plain numbers and 1-D rows are
//   // broadcast; anything else raises ExecutionException):
//   core::Array2D table = expr::evaluate_rate_table(*expr::compile_cached(text), env, T, G);
//
// Failures: CompilationException (not one expression), ValidationException (refused by the
// whitelist), ExecutionException (unbound name, bad operands, division by zero, ...), all derived
// from EvalException and carrying the message to show.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/array2d.hpp"
#include "expr/ast.hpp"
#include "expr/errors.hpp"
#include "expr/eval_model.hpp"
#include "expr/value.hpp"

namespace expr {

class Program;  // the compiled form (expr/program.hpp)

class Expr {
 public:
  // Parses, validates against `model` (base_eval_model() when null) and compiles `text`.
  explicit Expr(std::string text, std::shared_ptr<const EvalModel> model = nullptr,
                std::string filename = "<usercode>");
  Expr(std::string text, const EvalModel& model, std::string filename = "<usercode>");
  ~Expr();
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  // Evaluates with optional global and local bindings; locals win over globals, globals over the
  // model's imported functions. Throws ExecutionException on any failure. Never changes a binding.
  Value eval(const Bindings* ctx_globals = nullptr, const Bindings* ctx_locals = nullptr) const;
  Value eval(const Bindings& ctx_globals) const { return eval(&ctx_globals, nullptr); }

  const std::string& expr() const { return text_; }
  const EvalModel& model() const { return *model_; }
  const Node& node() const { return *node_; }
  const Program& code() const { return *code_; }
  const std::string& filename() const { return filename_; }
  // "Expr(expr='<text>')" with the text quoted as a literal.
  std::string repr() const;
  // The names the expression reads, in order of first appearance, when it is made of numbers,
  // names and the arithmetic operators only (+ - * / // % ** and unary + -). Each element of such
  // an expression's array value then depends only on the elements at the same position of the
  // arrays it reads, so evaluating it over one row of them gives that row of the value. Nothing
  // for any other expression.
  const std::optional<std::vector<std::string>>& elementwise_names() const { return elementwise_names_; }
  // The name, when the whole expression is one name (its value is then that binding itself).
  const std::string* bare_name() const;

 private:
  std::string text_;
  std::shared_ptr<const EvalModel> model_;
  std::string filename_;
  NodePtr node_;
  std::unique_ptr<const Program> code_;
  std::optional<std::vector<std::string>> elementwise_names_;
};

// The text quoted as a literal of the language: single quotes unless it holds a single quote and
// no double quote; backslashes, the enclosing quote and control characters escaped.
std::string quote_text(const std::string& text);

// Compiled expressions (engine whitelist) by text, each built on first use and kept: an object of
// whoever evaluates the same texts over and over (the engine's model::Workspace holds one).
class CompileCache {
 public:
  std::shared_ptr<const Expr> get(const std::string& text);

 private:
  std::unordered_map<std::string, std::shared_ptr<const Expr>> entries_;
};

// The expression layer's own cache, for evaluate(): the engine's compiled expression for `text`,
// built on first use and kept. Every process is single-threaded, so the cache has no lock.
std::shared_ptr<const Expr> compile_cached(const std::string& text);

// The engine's entry: `text` with the engine's whitelist, `env` as the global bindings.
Value evaluate(const std::string& text, const Bindings& env);

// Evaluates and shapes the result as a rows x cols table: a number fills it, a 1-D array of
// `cols` elements or a 1 x cols array fills every row, a rows x cols array is copied.
core::Array2D evaluate_rate_table(const Expr& e, const Bindings& env, std::size_t rows, std::size_t cols);
core::Array2D to_rate_table(const Value& v, std::size_t rows, std::size_t cols);

}  // namespace expr
