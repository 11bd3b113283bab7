#pragma once
// The syntax tree of an expression. Every construct of the accepted language and every refused
// construct the parser recognises becomes a node whose kind carries the whitelist's name for it.
// Operators and context markers are nodes too, so the whitelist walk can meet them in order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr/value.hpp"

namespace expr {

// clang-format off
#define EXPR_NODE_KINDS(X)                                                                                      \
  X(Expression) X(Constant) X(Name) X(Load) X(Store) X(Del) X(BinOp) X(UnaryOp) X(Compare) X(BoolOp) X(IfExp)  \
  X(Subscript) X(Call) X(keyword) X(Attribute) X(Slice) X(Tuple) X(List) X(Set) X(Dict) X(Lambda) X(arguments) \
  X(arg) X(NamedExpr) X(Starred) X(ListComp) X(SetComp) X(DictComp) X(GeneratorExp) X(comprehension)           \
  X(JoinedStr) X(FormattedValue) X(Await) X(Yield) X(YieldFrom)                                                \
  X(Add) X(Sub) X(Mult) X(Div) X(Mod) X(Pow) X(FloorDiv) X(MatMult) X(LShift) X(RShift) X(BitAnd) X(BitOr)      \
  X(BitXor) X(UAdd) X(USub) X(Not) X(Invert) X(And) X(Or) X(Eq) X(NotEq) X(Lt) X(LtE) X(Gt) X(GtE) X(Is)       \
  X(IsNot) X(In) X(NotIn)
// clang-format on

enum class NodeKind : std::uint8_t {
#define EXPR_NODE_ENUM(name) name,
  EXPR_NODE_KINDS(EXPR_NODE_ENUM)
#undef EXPR_NODE_ENUM
};

const char* kind_name(NodeKind kind);

struct Node {
  NodeKind kind;
  // Parts in visiting order: for BinOp left, operator, right; for UnaryOp operator, operand; for
  // Compare first operand, operators, other operands; for BoolOp operator, operands; for IfExp
  // condition, body, else-branch; for Subscript value, index, Load; for Name its Load; for Call
  // the called thing, positional arguments, keywords.
  std::vector<std::unique_ptr<Node>> parts;
  Value constant;    // Constant: its value
  std::string name;  // Name: identifier; Attribute: attribute name; keyword: argument name
  int line = 1;
  int column = 0;
  int depth = 1;  // height of the subtree, bounded by the parser

  explicit Node(NodeKind k) : kind(k) {}
};

using NodePtr = std::unique_ptr<Node>;

}  // namespace expr
