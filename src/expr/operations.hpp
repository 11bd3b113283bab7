#pragma once
// The meaning of the operators on values: arithmetic (element-wise on arrays, plain numbers
// broadcast), comparisons, membership, identity, truth and subscripts. Failures are EvalError.
#include "expr/ast.hpp"
#include "expr/value.hpp"

namespace expr {

// `op` is one of Add, Sub, Mult, Div, Mod, Pow, FloorDiv, MatMult, LShift, RShift, BitAnd, BitOr,
// BitXor. Operands are taken by value so an array temporary can be overwritten in place.
Value binary_op(NodeKind op, Value a, Value b);
// `op` is USub, UAdd, Invert or Not.
Value unary_op(NodeKind op, Value a);
// `op` is Eq, NotEq, Lt, LtE, Gt, GtE, In, NotIn, Is or IsNot.
Value compare_op(NodeKind op, const Value& a, const Value& b);
bool truth(const Value& v);
Value subscript(const Value& container, const Value& index);

}  // namespace expr
