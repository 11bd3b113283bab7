/*
 * Turns rate text into a checked, compiled object and evaluates it. Construction parses the text,
 * walks the tree against the whitelist and compiles it, so an Expr that exists has passed all
 * three steps. Evaluation runs the compiled program and turns its failures into the evaluator's
 * own exceptions. The cache keeps finished objects by text, and the table helpers shape a result
 * to dates by groups.
 */
#include "expr/expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "expr/parser.hpp"
#include "expr/program.hpp"
#include "expr/safe_ast.hpp"

namespace expr {
namespace {

// Collects the names of an arithmetic expression; false at the first part of any other kind.
bool collect_elementwise_names(const Node& node, std::vector<std::string>& names) {
  switch (node.kind) {
    case NodeKind::Expression:
      return node.parts.size() == 1 && collect_elementwise_names(*node.parts[0], names);
    case NodeKind::Constant:
      return node.constant.is_int() || node.constant.is_real();
    case NodeKind::Name:
      if (node.parts.size() != 1 || node.parts[0]->kind != NodeKind::Load) return false;
      // Keeps first-appearance order without repeats: "a*(b+a)" gives a, b. A tree refused later
      // on leaves names partly filled, so the caller uses them only when the result is true.
      if (std::find(names.begin(), names.end(), node.name) == names.end()) names.push_back(node.name);
      return true;
    case NodeKind::BinOp: {
      if (node.parts.size() != 3) return false;
      switch (node.parts[1]->kind) {
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Mult:
        case NodeKind::Div:
        case NodeKind::FloorDiv:
        case NodeKind::Mod:
        case NodeKind::Pow:
          break;
        default:
          return false;
      }
      return collect_elementwise_names(*node.parts[0], names) && collect_elementwise_names(*node.parts[2], names);
    }
    case NodeKind::UnaryOp:
      if (node.parts.size() != 2) return false;
      if (node.parts[0]->kind != NodeKind::UAdd && node.parts[0]->kind != NodeKind::USub) return false;
      return collect_elementwise_names(*node.parts[1], names);
    default:
      return false;
  }
}

}  // namespace

Expr::Expr(std::string text, std::shared_ptr<const EvalModel> model, std::string filename)
    : text_(std::move(text)), model_(std::move(model)), filename_(std::move(filename)) {
  // The default model is a static object, hence the deleter that does nothing: this pointer must
  // not free it.
  if (!model_) model_ = std::shared_ptr<const EvalModel>(&base_eval_model(), [](const EvalModel*) {});
  node_ = parse(text_, "<usercode>");
  // The whitelist walk comes before compiling, so a refused tree never becomes a Program.
  SafeAST(*model_).visit(*node_);
  code_ = Program::compile(*node_, filename_);
  std::vector<std::string> names;
  if (collect_elementwise_names(*node_, names)) elementwise_names_ = std::move(names);
}

// Clones the caller's model, so the Expr does not depend on how long the original lives.
Expr::Expr(std::string text, const EvalModel& model, std::string filename)
    : Expr(std::move(text), std::make_shared<const EvalModel>(model.clone()), std::move(filename)) {}

Expr::~Expr() = default;

Value Expr::eval(const Bindings* ctx_globals, const Bindings* ctx_locals) const {
  // EvalError does not derive from EvalException, so each needs its own handler. The handler for
  // std::bad_alloc must stand before the one for std::exception, its base, or running out of
  // memory would lose its own kind.
  try {
    return code_->run(ctx_globals, ctx_locals, *model_);
  } catch (const EvalError& e) {
    throw ExecutionException(e);
  } catch (const EvalException&) {
    throw;  // raised by an imported function: already the evaluator's own
  } catch (const std::bad_alloc&) {
    throw ExecutionException(EvalError("MemoryError", "out of memory"));
  } catch (const std::exception& e) {
    throw ExecutionException(EvalError("Exception", e.what()));
  }
}

// The pointer leads into this object's tree, so it is valid only while the Expr lives. Null for
// anything but a lone name, such as "a+1".
const std::string* Expr::bare_name() const {
  if (node_->kind != NodeKind::Expression || node_->parts.size() != 1) return nullptr;
  const Node& body = *node_->parts[0];
  if (body.kind != NodeKind::Name || body.parts.size() != 1 || body.parts[0]->kind != NodeKind::Load) return nullptr;
  return &body.name;
}

std::string Expr::repr() const { return "Expr(expr=" + quote_text(text_) + ")"; }

namespace {

const std::shared_ptr<const EvalModel>& engine_model_ptr() {
  static const std::shared_ptr<const EvalModel> model(&engine_eval_model(), [](const EvalModel*) {});
  return model;
}

}  // namespace

std::shared_ptr<const Expr> CompileCache::get(const std::string& text) {
  // Rate texts of a run are few; the bound only keeps a stream of distinct texts from growing it.
  constexpr std::size_t kMaxEntries = 4096;
  auto it = entries_.find(text);
  if (it != entries_.end()) return it->second;
  // A text that does not compile throws here, before anything is stored, so asking for it again
  // compiles it again.
  auto compiled = std::make_shared<const Expr>(text, engine_model_ptr());
  // Clearing drops only the cache's share: an expression that a caller still holds lives on
  // through its shared_ptr.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.emplace(text, compiled);
  return compiled;
}

std::shared_ptr<const Expr> compile_cached(const std::string& text) {
  static CompileCache cache;
  return cache.get(text);
}

Value evaluate(const std::string& text, const Bindings& env) { return compile_cached(text)->eval(&env, nullptr); }

core::Array2D to_rate_table(const Value& v, std::size_t rows, std::size_t cols) {
  if (v.is_number()) return core::Array2D(rows, cols, v.to_double());
  if (!v.is_array()) {
    throw ExecutionException(
        EvalError("TypeError", "a rate must be a number or an array, not '" + v.type_name() + "'"));
  }
  const Array& a = v.as_array();
  core::Array2D out(rows, cols);
  if (a.cols == cols && a.rows == rows && (a.ndim == 2 || rows == 1)) {
    std::copy(a.data, a.data + a.size(), out.data.begin());
  } else if (a.cols == cols && a.rows == 1) {
    // Repeats the single row: a 1 x 3 array for 5 dates by 3 groups is copied five times. A 5 x 1
    // array is refused there, since columns are not stretched.
    for (std::size_t r = 0; r < rows; ++r) std::copy(a.data, a.data + cols, out.row(r));
  } else {
    std::string shape = a.ndim == 1 ? fmt::format("({},)", a.cols) : fmt::format("({}, {})", a.rows, a.cols);
    throw ExecutionException(EvalError(
        "ValueError", fmt::format("a rate of shape {} does not fit {} dates by {} groups", shape, rows, cols)));
  }
  return out;
}

core::Array2D evaluate_rate_table(const Expr& e, const Bindings& env, std::size_t rows, std::size_t cols) {
  return to_rate_table(e.eval(&env, nullptr), rows, cols);
}

}  // namespace expr
