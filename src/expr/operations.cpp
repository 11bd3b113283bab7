/*
 * Evaluates the operators of the expression language on Values whose types are known only at run
 * time. binary_op, unary_op and compare_op pick a path from the operand types: arrays go first and
 * are handled element by element through elementwise, then numbers, then texts, and a pair that no
 * path accepts ends in a TypeError. Integer work is passed to the exact functions of numeric.hpp,
 * and one real operand moves arithmetic, though not comparison, to doubles. truth and subscript
 * complete the set, and failures leave as EvalError with the reference language's kind and
 * wording. Array results may take over the buffer of an operand that nothing else holds, so who
 * owns a buffer matters throughout.
 */
#include "expr/operations.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "expr/errors.hpp"
#include "expr/numeric.hpp"
#include "expr/text.hpp"

namespace expr {

namespace {

// The spelling used in error messages, which is why Pow reads "** or pow()". Kinds without an
// entry, such as In or Is, give "?".
const char* op_symbol(NodeKind op) {
  switch (op) {
    case NodeKind::Add:
      return "+";
    case NodeKind::Sub:
      return "-";
    case NodeKind::Mult:
      return "*";
    case NodeKind::Div:
      return "/";
    case NodeKind::Mod:
      return "%";
    case NodeKind::Pow:
      return "** or pow()";
    case NodeKind::FloorDiv:
      return "//";
    case NodeKind::MatMult:
      return "@";
    case NodeKind::LShift:
      return "<<";
    case NodeKind::RShift:
      return ">>";
    case NodeKind::BitAnd:
      return "&";
    case NodeKind::BitOr:
      return "|";
    case NodeKind::BitXor:
      return "^";
    case NodeKind::Eq:
      return "==";
    case NodeKind::NotEq:
      return "!=";
    case NodeKind::Lt:
      return "<";
    case NodeKind::LtE:
      return "<=";
    case NodeKind::Gt:
      return ">";
    case NodeKind::GtE:
      return ">=";
    default:
      return "?";
  }
}

// Builds the error without throwing it, so call sites write "throw unsupported(...)" and the
// compiler sees that the path ends there. The types are named in operand order, so a and b must
// not be swapped.
EvalError unsupported(NodeKind op, const Value& a, const Value& b) {
  return EvalError("TypeError", std::string("unsupported operand type(s) for ") + op_symbol(op) + ": '" +
                                    a.type_name() + "' and '" + b.type_name() + "'");
}

// A truth value or integer as an integer.
Int to_int(const Value& v) { return v.is_bool() ? Int(v.as_bool() ? 1 : 0) : v.as_int(); }
bool is_integral(const Value& v) { return v.is_bool() || v.is_int(); }

// ---- arrays -------------------------------------------------------------------------------

struct Shape {
  std::size_t ndim;
  // A one-dimensional array is held as a single row, with its length in cols. Broadcasting relies
  // on this: it can treat such an array as a 1 x n matrix.
  std::size_t rows;
  std::size_t cols;
};

// Gives "(3,)" for a one-dimensional array of three elements and "(2,3)" for a matrix of two rows
// and three columns.
std::string shape_text(const Array& a) {
  if (a.ndim == 1) return "(" + std::to_string(a.cols) + ",)";
  return "(" + std::to_string(a.rows) + "," + std::to_string(a.cols) + ")";
}

// Matches rows and columns separately: equal extents stay, and an extent of 1 stretches to the
// other. A 2x3 matrix with an array of length 3 (one row) gives 2x3; with an array of length 2 it
// fails, as 3 and 2 differ and neither is 1. An extent of 0 against 1 gives 0, so empty arrays
// stay empty.
Shape broadcast_shape(const Array& a, const Array& b) {
  auto dim = [&](std::size_t x, std::size_t y) {
    if (x == y || y == 1) return x;
    if (x == 1) return y;
    throw EvalError("ValueError",
                    "operands could not be broadcast together with shapes " + shape_text(a) + " " + shape_text(b));
  };
  Shape s;
  s.ndim = std::max(a.ndim, b.ndim);
  s.cols = dim(a.cols, b.cols);
  s.rows = dim(a.rows, b.rows);
  return s;
}

// The writable buffer of an array temporary that nothing else holds, when it has `n` elements.
double* reusable(Value& v, std::size_t n) {
  if (!v.is_array()) return nullptr;
  const Array& a = v.as_array();
  // An array without an owner only points at data held elsewhere, and a count above one means that
  // another holder would see the change. The last two tests turn away views into a larger buffer:
  // row 0 of a 3x4 matrix starts where its buffer does, but owned_size is 12, not 4.
  if (!a.owner || a.owner.use_count() != 1 || a.data != a.owner.get() || a.owned_size != n) return nullptr;
  return a.owner.get();
}

Value make_array(const Shape& s, std::shared_ptr<double[]> owner, bool boolean) {
  Array out;
  out.ndim = s.ndim;
  out.rows = s.rows;
  out.cols = s.cols;
  // The pointer has to be read before the next line moves owner away and leaves it null.
  out.data = owner.get();
  out.owner = std::move(owner);
  out.owned_size = s.rows * s.cols;
  out.boolean = boolean;
  return Value::array(std::move(out));
}

// Takes v, the side that is not an array, as a double. The pair a and b serves only the error
// message, which names both operands in their written order.
double scalar_of(const Value& v, NodeKind op, const Value& a, const Value& b) {
  if (!v.is_number()) throw unsupported(op, a, b);
  return v.to_double();
}

// Applies f element by element; one side may be a plain number. The result goes into a
// temporary operand's buffer when one fits, else into a new one.
template <class F>
Value elementwise(NodeKind op, Value& a, Value& b, F f, bool boolean) {
  // At least one operand must be an array, since the shape is taken from it. A and B point into a
  // and b, so neither Value may be reassigned while the loops run.
  const Array* A = a.is_array() ? &a.as_array() : nullptr;
  const Array* B = b.is_array() ? &b.as_array() : nullptr;
  Shape s{};
  if (A && B) {
    s = broadcast_shape(*A, *B);
  } else {
    const Array* one = A ? A : B;
    s = Shape{one->ndim, one->rows, one->cols};
  }
  const std::size_t n = s.rows * s.cols;
  std::shared_ptr<double[]> owner;
  double* out = nullptr;
  // Only an operand that already has the result's shape can hold the result; a stretched one
  // cannot. When reusable refuses, out is null again and the other operand gets its turn. The
  // holder count is tested before owner is copied, because the copy itself raises the count to
  // two.
  if (A && A->rows == s.rows && A->cols == s.cols && (out = reusable(a, n))) {
    owner = A->owner;
  } else if (B && B->rows == s.rows && B->cols == s.cols && (out = reusable(b, n))) {
    owner = B->owner;
  } else {
    // The new buffer starts uninitialized, which is fine because the loops below write each of its
    // n elements before anything reads them.
    owner = std::make_shared_for_overwrite<double[]>(n);
    out = owner.get();
  }
  if (A && B) {
    const double* x = A->data;
    const double* y = B->data;
    if (A->rows == B->rows && A->cols == B->cols) {
      for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
    } else {
      // A step of 0 repeats a stretched extent. With x of shape 2x3 and y of length 3, yr is 0 and
      // yc is 1, so both rows read y[0] to y[2]. With x of shape 2x1, xr is 1 and xc is 0, so row
      // r reads x[r] for every column.
      const std::size_t xr = A->rows == 1 ? 0 : A->cols;
      const std::size_t yr = B->rows == 1 ? 0 : B->cols;
      const std::size_t xc = A->cols == 1 ? 0 : 1;
      const std::size_t yc = B->cols == 1 ? 0 : 1;
      // Only an operand of the result's own shape is ever written into, and each of its
      // elements is read before being overwritten at the same position.
      for (std::size_t r = 0; r < s.rows; ++r) {
        for (std::size_t c = 0; c < s.cols; ++c) out[r * s.cols + c] = f(x[r * xr + c * xc], y[r * yr + c * yc]);
      }
    }
  } else if (A) {
    // This can throw, and it runs before the first write, so a failing operation leaves a reused
    // buffer unchanged.
    const double y = scalar_of(b, op, a, b);
    const double* x = A->data;
    for (std::size_t i = 0; i < n; ++i) out[i] = f(x[i], y);
  } else {
    const double x = scalar_of(a, op, a, b);
    const double* y = B->data;
    for (std::size_t i = 0; i < n; ++i) out[i] = f(x, y[i]);
  }
  return make_array(s, std::move(owner), boolean);
}

// Elements follow IEEE rules instead of failing: 1/0 gives infinity and a negative base with a
// fractional exponent gives NaN, where real_arithmetic would throw. Shifts, bitwise operators and
// matrix multiplication are refused for arrays.
Value array_arithmetic(NodeKind op, Value& a, Value& b) {
  switch (op) {
    case NodeKind::Add:
      return elementwise(
          op, a, b, [](double x, double y) { return x + y; }, false);
    case NodeKind::Sub:
      return elementwise(
          op, a, b, [](double x, double y) { return x - y; }, false);
    case NodeKind::Mult:
      return elementwise(
          op, a, b, [](double x, double y) { return x * y; }, false);
    case NodeKind::Div:
      return elementwise(
          op, a, b, [](double x, double y) { return x / y; }, false);
    case NodeKind::Mod:
      return elementwise(op, a, b, element_mod, false);
    case NodeKind::FloorDiv:
      return elementwise(op, a, b, element_floor_div, false);
    case NodeKind::Pow:
      return elementwise(
          op, a, b, [](double x, double y) { return std::pow(x, y); }, false);
    default:
      throw unsupported(op, a, b);
  }
}

// ---- plain numbers ------------------------------------------------------------------------

Value real_arithmetic(NodeKind op, double x, double y, const Value& a, const Value& b) {
  switch (op) {
    case NodeKind::Add:
      return Value::real(x + y);
    case NodeKind::Sub:
      return Value::real(x - y);
    case NodeKind::Mult:
      return Value::real(x * y);
    case NodeKind::Div:
      return Value::real(real_divide(x, y));
    case NodeKind::Mod:
      return Value::real(real_mod(x, y));
    case NodeKind::FloorDiv:
      return Value::real(real_floor_div(x, y));
    case NodeKind::Pow:
      return Value::real(real_pow(x, y));
    default:
      throw unsupported(op, a, b);
  }
}

Value int_arithmetic(NodeKind op, const Value& a, const Value& b) {
  // Bitwise operators on two truth values give a truth value. Any other operator, or a mix with an
  // integer, goes on as integers, so True + True is 2.
  if (a.is_bool() && b.is_bool()) {
    bool x = a.as_bool();
    bool y = b.as_bool();
    if (op == NodeKind::BitAnd) return Value::boolean(x && y);
    if (op == NodeKind::BitOr) return Value::boolean(x || y);
    if (op == NodeKind::BitXor) return Value::boolean(x != y);
  }
  const Int x = to_int(a);
  const Int y = to_int(b);
  switch (op) {
    case NodeKind::Add:
      return Value::integer(int_add(x, y));
    case NodeKind::Sub:
      return Value::integer(int_sub(x, y));
    case NodeKind::Mult:
      return Value::integer(int_mul(x, y));
    case NodeKind::Div:
      return Value::real(int_true_divide(x, y));
    case NodeKind::Mod:
      return Value::integer(int_mod(x, y));
    case NodeKind::FloorDiv:
      return Value::integer(int_floor_div(x, y));
    case NodeKind::Pow:
      // int_pow accepts only exponents from 0 up, so a negative one is computed in doubles: 2 **
      // -1 is 0.5, and 0 ** -1 raises ZeroDivisionError in real_pow.
      if (y.sign() < 0) return Value::real(real_pow(int_to_double(x), int_to_double(y)));
      return Value::integer(int_pow(x, y));
    case NodeKind::LShift:
      return Value::integer(int_lshift(x, y));
    case NodeKind::RShift:
      return Value::integer(int_rshift(x, y));
    case NodeKind::BitAnd:
      return Value::integer(x & y);
    case NodeKind::BitOr:
      return Value::integer(x | y);
    case NodeKind::BitXor:
      return Value::integer(x ^ y);
    default:
      throw unsupported(op, a, b);
  }
}

// Texts longer than this are refused rather than built ("x" * 10**12).
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 24;

Value repeat_text(const std::string& s, const Value& count) {
  Int n = to_int(count);
  // The reference language converts the count to a machine index first, whatever the text.
  constexpr std::int64_t kIndexMax = std::numeric_limits<std::int64_t>::max();
  // This test must precede the shortcut for empty texts and counts of zero or less, so that a huge
  // count fails even when the result would be empty.
  if (n > kIndexMax || n < -kIndexMax) {
    throw EvalError("OverflowError", "cannot fit 'int' into an index-sized integer");
  }
  if (n.sign() <= 0 || s.empty()) return Value::text("");
  // Dividing the limit avoids a product that could overflow, and the line above has already ruled
  // out a size of zero. For a text of 3 bytes the limit is 16777216 / 3 = 5592405 repetitions, and
  // one more is refused.
  if (n > static_cast<std::int64_t>(kMaxTextBytes / s.size()))
    throw EvalError("MemoryError", "repeated text is too long");
  std::size_t times = static_cast<std::size_t>(n);
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return Value::text(std::move(out));
}

// Expects at least one text operand. The wording depends on the order: "a" + 1 gets the
// concatenation message, while 1 + "a" falls through to the general unsupported operand error.
Value text_arithmetic(NodeKind op, const Value& a, const Value& b) {
  if (op == NodeKind::Add && a.is_text()) {
    if (!b.is_text()) {
      throw EvalError("TypeError", "can only concatenate str (not \"" + b.type_name() + "\") to str");
    }
    if (a.as_text().size() + b.as_text().size() > kMaxTextBytes) {
      throw EvalError("MemoryError", "concatenated text is too long");
    }
    return Value::text(a.as_text() + b.as_text());
  }
  if (op == NodeKind::Mult) {
    // The count may stand on either side and may be a truth value, so "ab" * True is "ab".
    if (a.is_text() && is_integral(b)) return repeat_text(a.as_text(), b);
    if (b.is_text() && is_integral(a)) return repeat_text(b.as_text(), a);
    const Value& other = a.is_text() ? b : a;
    if (other.is_real()) throw EvalError("TypeError", "can't multiply sequence by non-int of type 'float'");
  }
  throw unsupported(op, a, b);
}

// ---- comparisons --------------------------------------------------------------------------

// -1, 0, 1, or nothing when a NaN is involved.
std::optional<int> compare_numbers(const Value& a, const Value& b) {
  // A mixed pair is compared without turning the integer into a double, which could round it:
  // 2**53 + 1 would become equal to 2.0**53. NaN is filtered out first because compare_int_real
  // leaves that to its caller.
  if (a.is_real() || b.is_real()) {
    if (a.is_real() && b.is_real()) {
      double x = a.as_real();
      double y = b.as_real();
      if (std::isnan(x) || std::isnan(y)) return std::nullopt;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_real()) {
      if (std::isnan(a.as_real())) return std::nullopt;
      // The integer is passed first although it is the right operand, so the sign is turned round.
      // For 2.5 against 2 the call gives -1 and the result is 1.
      return -compare_int_real(to_int(b), a.as_real());
    }
    if (std::isnan(b.as_real())) return std::nullopt;
    return compare_int_real(to_int(a), b.as_real());
  }
  const Int x = to_int(a);
  const Int y = to_int(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Unlike the ordering operators this never rejects a pair of types: values of unrelated kinds are
// simply unequal. A NaN yields no comparison result and so equals nothing, itself included.
// Functions are equal only when both Values point to the same Function object.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    auto c = compare_numbers(a, b);
    return c && *c == 0;
  }
  if (a.is_text() && b.is_text()) return a.as_text() == b.as_text();
  if (a.is_none() && b.is_none()) return true;
  if (a.is_function() && b.is_function()) {
    return std::get<std::shared_ptr<const Function>>(a.v) == std::get<std::shared_ptr<const Function>>(b.v);
  }
  return false;
}

bool ordered(NodeKind op, int c) {
  switch (op) {
    case NodeKind::Lt:
      return c < 0;
    case NodeKind::LtE:
      return c <= 0;
    case NodeKind::Gt:
      return c > 0;
    // Stands for GtE, so callers must have dealt with equality, identity and membership
    // beforehand.
    default:
      return c >= 0;
  }
}

EvalError not_orderable(NodeKind op, const Value& a, const Value& b) {
  return EvalError("TypeError", std::string("'") + op_symbol(op) + "' not supported between instances of '" +
                                    a.type_name() + "' and '" + b.type_name() + "'");
}

// Compares element by element and gives an array of 1.0 and 0.0 marked as boolean; the mark is
// what lets subscript return truth values and the "~" operator accept the result. NaN elements
// follow IEEE: only "!=" holds for them.
Value array_compare(NodeKind op, const Value& a, const Value& b) {
  const Value& other = a.is_array() ? b : a;
  if (!other.is_array() && !other.is_number()) {
    // Against something that is neither number nor array, equality still has an answer for each
    // element: all false for "==", all true for "!=". Ordering has none and fails.
    if (op != NodeKind::Eq && op != NodeKind::NotEq) throw not_orderable(op, a, b);
    const Array& arr = a.is_array() ? a.as_array() : b.as_array();
    Array out = Array::allocate(arr.ndim, arr.rows, arr.cols, true);
    std::fill_n(out.owner.get(), out.owned_size, op == NodeKind::NotEq ? 1.0 : 0.0);
    return Value::array(std::move(out));
  }
  // elementwise takes modifiable operands, while a and b are const here.
  Value x = a;
  Value y = b;
  auto as_d = [](bool t) { return t ? 1.0 : 0.0; };
  switch (op) {
    case NodeKind::Eq:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p == q); }, true);
    case NodeKind::NotEq:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p != q); }, true);
    case NodeKind::Lt:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p < q); }, true);
    case NodeKind::LtE:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p <= q); }, true);
    case NodeKind::Gt:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p > q); }, true);
    default:
      return elementwise(
          op, x, y, [&](double p, double q) { return as_d(p >= q); }, true);
  }
}

bool identical(const Value& a, const Value& b) {
  if (a.is_none() && b.is_none()) return true;
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  // Small integers are shared objects in the reference implementation.
  if (a.is_int() && b.is_int() && a.as_int() == b.as_int() && a.as_int() >= -5 && a.as_int() <= 256) return true;
  // An id of 0 means that the value has no identity to compare, so two such values are not
  // identical even though their ids match.
  return a.id != 0 && a.id == b.id;
}

// For a text this is a substring search. For an array one equal element is enough, and an array
// item is broadcast first: [1, 9] counts as contained in [[1, 2], [3, 4]] because the 1 matches.
// Shapes that cannot be broadcast raise ValueError.
bool contains(const Value& container, const Value& item) {
  if (container.is_text()) {
    if (!item.is_text()) {
      throw EvalError("TypeError", "'in <string>' requires string as left operand, not " + item.type_name());
    }
    return container.as_text().find(item.as_text()) != std::string::npos;
  }
  if (container.is_array()) {
    if (!item.is_number() && !item.is_array()) return false;
    Value eq = array_compare(NodeKind::Eq, container, item);
    const Array& e = eq.as_array();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e.data[i] != 0.0) return true;
    }
    return false;
  }
  throw EvalError("TypeError", "argument of type '" + container.type_name() + "' is not iterable");
}

// A position counted from 0, negative from the end; nullopt when out of range.
std::optional<std::size_t> position(const Int& i, std::size_t size) {
  // For size 3, -1 becomes 2, while -4 becomes -1 and is rejected. The sum is done in Int, so a
  // huge index cannot wrap round, and the conversion to size_t comes only after the range check.
  Int p = i.sign() < 0 ? i + Int(size) : i;
  if (p.sign() < 0 || p >= Int(size)) return std::nullopt;
  return static_cast<std::size_t>(p);
}

}  // namespace

// The operands are taken by value so that elementwise may write into the buffer of a temporary.
// Arrays are tested first because an array paired with a number must be computed element by
// element.
Value binary_op(NodeKind op, Value a, Value b) {
  if (a.is_array() || b.is_array()) return array_arithmetic(op, a, b);
  if (a.is_number() && b.is_number()) {
    if (a.is_real() || b.is_real()) {
      // Tested before the conversions below, so an operator that reals do not support is reported
      // as such before either operand is turned into a double.
      if (op == NodeKind::LShift || op == NodeKind::RShift || op == NodeKind::BitAnd || op == NodeKind::BitOr ||
          op == NodeKind::BitXor || op == NodeKind::MatMult) {
        throw unsupported(op, a, b);
      }
      return real_arithmetic(op, a.to_double(), b.to_double(), a, b);
    }
    if (op == NodeKind::MatMult) throw unsupported(op, a, b);
    return int_arithmetic(op, a, b);
  }
  if (a.is_text() || b.is_text()) return text_arithmetic(op, a, b);
  throw unsupported(op, a, b);
}

// Expects Not, USub, UAdd or Invert; whatever is not one of the first three is treated as Invert.
// Not goes through truth for every type, so it fails for an array with several elements.
Value unary_op(NodeKind op, Value a) {
  if (op == NodeKind::Not) return Value::boolean(!truth(a));
  const char* symbol = op == NodeKind::USub ? "-" : (op == NodeKind::UAdd ? "+" : "~");
  if (a.is_array()) {
    if (op == NodeKind::Invert && !a.as_array().boolean) {
      throw EvalError("TypeError", "ufunc 'invert' not supported for the input types");
    }
    // A dummy second operand: the functions below ignore it, but it lets the unary operators share
    // elementwise and its reuse of buffers. Negating x directly instead of computing 0 - x also
    // keeps the sign of zero, giving -0.0 for 0.0.
    Value zero = Value::real(0.0);
    if (op == NodeKind::USub)
      return elementwise(
          op, a, zero, [](double x, double) { return -x; }, false);
    if (op == NodeKind::UAdd)
      return elementwise(
          op, a, zero, [](double x, double) { return x; }, false);
    return elementwise(
        op, a, zero, [](double x, double) { return x != 0.0 ? 0.0 : 1.0; }, true);
  }
  if (a.is_real()) {
    if (op == NodeKind::USub) return Value::real(-a.as_real());
    if (op == NodeKind::UAdd) return Value::real(a.as_real());
  } else if (is_integral(a)) {
    Int x = to_int(a);
    if (op == NodeKind::USub) return Value::integer(-x);
    if (op == NodeKind::UAdd) return Value::integer(x);
    // Equals the two's complement inversion for an integer without a fixed width: 5 gives -6 and
    // -1 gives 0. Truth values take this path too, so ~True is -2.
    return Value::integer(-(x + 1));
  }
  throw EvalError("TypeError", std::string("bad operand type for unary ") + symbol + ": '" + a.type_name() + "'");
}

Value compare_op(NodeKind op, const Value& a, const Value& b) {
  switch (op) {
    case NodeKind::Is:
      return Value::boolean(identical(a, b));
    case NodeKind::IsNot:
      return Value::boolean(!identical(a, b));
    case NodeKind::In:
      // The container is the right operand, so the arguments are swapped.
      return Value::boolean(contains(b, a));
    case NodeKind::NotIn:
      return Value::boolean(!contains(b, a));
    default:
      break;
  }
  // Must come before the equality tests, since "==" with an array gives an array of results and
  // not a single truth value.
  if (a.is_array() || b.is_array()) return array_compare(op, a, b);
  if (op == NodeKind::Eq) return Value::boolean(values_equal(a, b));
  if (op == NodeKind::NotEq) return Value::boolean(!values_equal(a, b));
  if (a.is_number() && b.is_number()) {
    auto c = compare_numbers(a, b);
    // With a NaN, c is empty and each of the four orderings is false.
    return Value::boolean(c && ordered(op, *c));
  }
  if (a.is_text() && b.is_text()) {
    // Compares byte by byte as unsigned values, which for UTF-8 text is the same as code point
    // order.
    int c = a.as_text().compare(b.as_text());
    return Value::boolean(ordered(op, c < 0 ? -1 : (c > 0 ? 1 : 0)));
  }
  throw not_orderable(op, a, b);
}

bool truth(const Value& v) {
  // The case numbers are positions in the variant inside Value, so changing the order of its
  // alternatives means changing this switch as well.
  switch (v.v.index()) {
    case 0:
      return false;
    case 1:
      return v.as_bool();
    case 2:
      return !v.as_int().is_zero();
    case 3:
      // NaN differs from 0.0 and therefore counts as true.
      return v.as_real() != 0.0;
    case 4:
      return !v.as_text().empty();
    case 5: {
      const Array& a = v.as_array();
      if (a.size() == 1) return a.data[0] != 0.0;
      if (a.size() == 0) {
        throw EvalError("ValueError",
                        "The truth value of an empty array is ambiguous. Use `array.size > 0` to check that an array "
                        "is not empty.");
      }
      throw EvalError("ValueError",
                      "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
    }
    default:
      return true;
  }
}

Value subscript(const Value& container, const Value& index) {
  if (container.is_text()) {
    if (!is_integral(index)) {
      throw EvalError("TypeError", "string indices must be integers, not '" + index.type_name() + "'");
    }
    // Positions count code points, not bytes, so the whole text is split first and each lookup
    // costs time in proportion to its length.
    std::vector<std::string> chars = split_code_points(container.as_text());
    auto p = position(to_int(index), chars.size());
    if (!p) throw EvalError("IndexError", "string index out of range");
    return Value::text(chars[*p]);
  }
  if (container.is_array()) {
    const Array& a = container.as_array();
    if (!index.is_int()) {
      throw EvalError("IndexError",
                      "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                      "arrays are valid indices");
    }
    // The index selects along the first axis: a row of a matrix, or an element of a
    // one-dimensional array.
    std::size_t extent = a.ndim == 2 ? a.rows : a.cols;
    auto p = position(index.as_int(), extent);
    if (!p) {
      throw EvalError("IndexError", "index " + index.as_int().str() + " is out of bounds for axis 0 with size " +
                                        std::to_string(extent));
    }
    if (a.ndim == 1) {
      double x = a.data[*p];
      // Elements are stored as doubles whatever the array holds; the boolean mark decides whether
      // one is handed out as a truth value or as a real.
      return a.boolean ? Value::boolean(x != 0.0) : Value::real(x);
    }
    // The row is a view, not a copy of the elements: it shares the matrix's owner, which keeps the
    // buffer alive. Index -1 on a 3x4 matrix gives position 2, so data starts at element 8.
    // owned_size still describes the whole buffer, which stops reusable from taking a row of a
    // larger matrix for a buffer of its own.
    Array row = a;
    row.ndim = 1;
    row.rows = 1;
    row.data = a.data + *p * a.cols;
    return Value::array(std::move(row));
  }
  throw EvalError("TypeError", "'" + container.type_name() + "' object is not subscriptable");
}

}  // namespace expr
