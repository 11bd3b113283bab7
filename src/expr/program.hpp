#pragma once
// The compiled form of an expression: a flat table of operations with names and constants resolved
// at compile time, evaluated by a walk whose depth the parser bounds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr/ast.hpp"
#include "expr/eval_model.hpp"
#include "expr/value.hpp"

namespace expr {

class Program {
 public:
  // Throws CompilationException for node kinds that have no evaluation (displays, lambdas, ...),
  // which only a whitelist allowing them can let through.
  static std::unique_ptr<const Program> compile(const Node& root, const std::string& filename);

  // Throws EvalError; the caller turns it into an ExecutionException.
  Value run(const Bindings* globals, const Bindings* locals, const EvalModel& model) const;

  std::size_t size() const { return code_.size(); }

 private:
  struct Op {
    NodeKind kind = NodeKind::Expression;
    NodeKind op = NodeKind::Load;
    std::uint32_t ref = 0;            // constant or name index
    std::vector<std::uint32_t> kids;  // operand positions in code_
    std::vector<NodeKind> ops;        // Compare: its operators
    std::uint32_t positional = 0;     // Call: how many kids are positional arguments
  };
  struct Frame;

  std::uint32_t emit(const Node& node, const std::string& filename);
  std::uint32_t constant_index(const Value& v);
  Value exec(std::uint32_t at, const Frame& frame) const;
  Value load(const std::string& name, const Frame& frame) const;

  std::vector<Op> code_;
  std::vector<Value> constants_;
  std::vector<std::string> names_;
  std::uint32_t root_ = 0;
};

}  // namespace expr
