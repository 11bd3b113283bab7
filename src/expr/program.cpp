/*
 * Compiles an expression tree into a flat table of operations and evaluates that table. emit walks
 * the tree in post-order, appends an Op after its operands, links them by index and puts literals
 * and names into side tables. exec starts at the root's index and recurses through those links, so
 * it relies on the order of kids that emit sets. A run only reads the Program; the bindings and
 * the model travel in a Frame made for that run.
 */
#include "expr/program.hpp"

#include <bit>

#include "expr/errors.hpp"
#include "expr/lexer.hpp"
#include "expr/operations.hpp"

namespace expr {

// Borrowed pointers for one run. globals and locals may be null and load then skips them; model
// comes from a reference and is used without a check.
struct Program::Frame {
  const Bindings* globals;
  const Bindings* locals;
  const EvalModel* model;
};

namespace {

// Two constants are merged when they have the same type and value (-0.0 and 0.0 stay apart),
// so 'x is x'-style identity of literals behaves as in the reference language.
bool same_constant(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  // Comparing bits also lets a NaN match one with the same bits, which `==` would not.
  if (a.is_real()) return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
  if (a.is_int()) return a.as_int() == b.as_int();
  if (a.is_text()) return a.as_text() == b.as_text();
  if (a.is_bool()) return a.as_bool() == b.as_bool();
  return a.is_none();
}

}  // namespace

// Accepts a whole tree or a bare sub-expression. The ids are set only after emit has finished,
// because constants_ may reallocate while it grows.
std::unique_ptr<const Program> Program::compile(const Node& root, const std::string& filename) {
  auto program = std::unique_ptr<Program>(new Program());
  const Node& body = root.kind == NodeKind::Expression ? *root.parts.front() : root;
  program->root_ = program->emit(body, filename);
  // Constants never move again, so their slots give them stable identities.
  for (Value& c : program->constants_) c.id = reinterpret_cast<std::uintptr_t>(&c);
  return program;
}

std::uint32_t Program::constant_index(const Value& v) {
  for (std::size_t i = 0; i < constants_.size(); ++i) {
    if (same_constant(constants_[i], v)) return static_cast<std::uint32_t>(i);
  }
  constants_.push_back(v);
  return static_cast<std::uint32_t>(constants_.size() - 1);
}

// Returns the index of the new entry. The Op is a local pushed after its operands, since the
// recursion grows code_ and could invalidate a reference into it. `1 + 2` gives entries 0 and 1
// for the constants and 2 for the BinOp with kids 0 and 1.
std::uint32_t Program::emit(const Node& node, const std::string& filename) {
  Op op;
  op.kind = node.kind;
  auto operand = [&](std::size_t i) { op.kids.push_back(emit(*node.parts[i], filename)); };
  switch (node.kind) {
    case NodeKind::Constant:
      op.ref = constant_index(node.constant);
      break;
    case NodeKind::Name: {
      auto it = std::find(names_.begin(), names_.end(), node.name);
      // For a new name this equals names_.size(), the slot that push_back then fills. It must be
      // computed first, because push_back may invalidate the iterator.
      op.ref = static_cast<std::uint32_t>(it - names_.begin());
      if (it == names_.end()) names_.push_back(node.name);
      break;
    }
    case NodeKind::BinOp:
      op.op = node.parts[1]->kind;
      operand(0);
      operand(2);
      break;
    case NodeKind::UnaryOp:
      op.op = node.parts[0]->kind;
      operand(1);
      break;
    case NodeKind::BoolOp:
      op.op = node.parts[0]->kind;
      for (std::size_t i = 1; i < node.parts.size(); ++i) operand(i);
      break;
    case NodeKind::Compare: {
      // The parts are 2n + 1 in number: `a < b <= c` has 5, so n = 2 and the operands after the
      // first start at index 3.
      std::size_t n = (node.parts.size() - 1) / 2;
      operand(0);
      for (std::size_t i = 0; i < n; ++i) op.ops.push_back(node.parts[1 + i]->kind);
      for (std::size_t i = 0; i < n; ++i) operand(1 + n + i);
      break;
    }
    case NodeKind::IfExp:
    case NodeKind::Subscript:
      operand(0);
      operand(1);
      if (node.kind == NodeKind::IfExp) operand(2);
      break;
    case NodeKind::Attribute:
      op.ref = static_cast<std::uint32_t>(names_.size());
      names_.push_back(node.name);
      operand(0);
      break;
    case NodeKind::Call:
      operand(0);
      for (std::size_t i = 1; i < node.parts.size(); ++i) {
        const Node& part = *node.parts[i];
        // Refusing these here lets exec treat the kids after the callee as plain positional
        // arguments.
        if (part.kind == NodeKind::keyword || part.kind == NodeKind::Starred) {
          syntax_error("calls with keyword or unpacked arguments cannot be evaluated", filename, node.line,
                       "NotImplementedError");
        }
        operand(i);
      }
      op.positional = static_cast<std::uint32_t>(op.kids.size() - 1);
      break;
    default:
      syntax_error(std::string("'") + kind_name(node.kind) + "' expressions cannot be evaluated", filename, node.line,
                   "NotImplementedError");
  }
  code_.push_back(std::move(op));
  return static_cast<std::uint32_t>(code_.size() - 1);
}

Value Program::run(const Bindings* globals, const Bindings* locals, const EvalModel& model) const {
  Frame frame{globals, locals, &model};
  return exec(root_, frame);
}

namespace {

// A bound value keeps an identity tied to its binding, so 'x is x' holds and two names bound to
// the same array are the same object.
Value bound(const Value& v) {
  // An id already set is kept. The addresses used otherwise belong to the caller's bindings, so
  // those must stay in place while ids are compared.
  Value out = v;
  if (out.id == 0) {
    out.id = v.is_array() ? reinterpret_cast<std::uintptr_t>(v.as_array().data) : reinterpret_cast<std::uintptr_t>(&v);
  }
  return out;
}

}  // namespace

// Locals hide globals, and both hide the model's imported functions.
Value Program::load(const std::string& name, const Frame& frame) const {
  if (frame.locals) {
    if (const Value* v = frame.locals->get(name)) return bound(*v);
  }
  if (frame.globals) {
    if (const Value* v = frame.globals->get(name)) return bound(*v);
  }
  if (const Function* f = frame.model->imported_functions.get(name)) {
    Value out = Value::function(*f);
    out.id = reinterpret_cast<std::uintptr_t>(f);
    return out;
  }
  throw EvalError("NameError", "name '" + name + "' is not defined");
}

Value Program::exec(std::uint32_t at, const Frame& frame) const {
  const Op& op = code_[at];
  switch (op.kind) {
    case NodeKind::Constant:
      return constants_[op.ref];
    case NodeKind::Name:
      return load(names_[op.ref], frame);
    case NodeKind::BinOp: {
      // Separate statements fix the order left before right, which function arguments would not
      // guarantee.
      Value a = exec(op.kids[0], frame);
      Value b = exec(op.kids[1], frame);
      return binary_op(op.op, std::move(a), std::move(b));
    }
    case NodeKind::UnaryOp:
      return unary_op(op.op, exec(op.kids[0], frame));
    case NodeKind::BoolOp: {
      // Returns the deciding operand itself, not a bool: `0 or 5` finds 0 false, moves on and
      // returns 5 without testing its truth. Operands after the deciding one are not evaluated.
      Value v = exec(op.kids[0], frame);
      for (std::size_t i = 1; i < op.kids.size(); ++i) {
        bool t = truth(v);
        if (op.op == NodeKind::And ? !t : t) return v;
        v = exec(op.kids[i], frame);
      }
      return v;
    }
    case NodeKind::Compare: {
      // A middle operand is evaluated once and moved on as the next left side: `1 < 5 < 3` passes
      // 1 < 5, then returns the result of 5 < 3. A false link ends the chain before later operands
      // are evaluated.
      Value left = exec(op.kids[0], frame);
      for (std::size_t i = 0; i < op.ops.size(); ++i) {
        Value right = exec(op.kids[i + 1], frame);
        Value result = compare_op(op.ops[i], left, right);
        if (i + 1 == op.ops.size() || !truth(result)) return result;
        left = std::move(right);
      }
      return Value::none();  // not reached: a comparison has at least one operator
    }
    case NodeKind::IfExp:
      return truth(exec(op.kids[0], frame)) ? exec(op.kids[1], frame) : exec(op.kids[2], frame);
    case NodeKind::Subscript: {
      Value container = exec(op.kids[0], frame);
      Value index = exec(op.kids[1], frame);
      return subscript(container, index);
    }
    case NodeKind::Attribute: {
      // The object is evaluated first, for its type name and so that its own errors take
      // precedence.
      Value v = exec(op.kids[0], frame);
      throw EvalError("AttributeError", "'" + v.type_name() + "' object has no attribute '" + names_[op.ref] + "'");
    }
    case NodeKind::Call: {
      Value callee = exec(op.kids[0], frame);
      std::vector<Value> args;
      args.reserve(op.positional);
      // Arguments are evaluated before the callee is checked, so an error in one is reported ahead
      // of "not callable".
      for (std::size_t i = 1; i < op.kids.size(); ++i) args.push_back(exec(op.kids[i], frame));
      if (!callee.is_function()) throw EvalError("TypeError", "'" + callee.type_name() + "' object is not callable");
      return (*std::get<std::shared_ptr<const Function>>(callee.v))(args);
    }
    default:
      throw EvalError("SystemError", std::string("cannot evaluate '") + kind_name(op.kind) + "'");
  }
}

}  // namespace expr
