/*
 * Builds arrays, converts values to doubles and writes them as text. An Array made by view only
 * borrows its storage, while allocate, matrix and vector give it a shared buffer; readers go
 * through data in both cases. type_name and repr choose by the variant's index, so they depend on
 * the order of the alternatives in Value::Storage.
 */
#include "expr/value.hpp"

#include <fmt/format.h>

#include "core/number_format.hpp"
#include "expr/errors.hpp"
#include "expr/numeric.hpp"

namespace expr {

Array Array::view(const core::Array2D& a) {
  Array out;
  out.ndim = 2;
  out.rows = a.rows;
  out.cols = a.cols;
  out.data = a.data.data();
  return out;
}

Array Array::view(const double* data, std::size_t n) {
  Array out;
  out.ndim = 1;
  // One row, so that size(), which is rows * cols, gives n for a 1-D array too.
  out.rows = 1;
  out.cols = n;
  out.data = data;
  return out;
}

Array Array::allocate(std::size_t ndim, std::size_t rows, std::size_t cols, bool boolean) {
  Array out;
  out.ndim = ndim;
  out.rows = rows;
  out.cols = cols;
  out.owned_size = rows * cols;
  // Not zero-filled: every element is written by the operation that asked for the buffer.
  out.owner = std::make_shared_for_overwrite<double[]>(out.owned_size);
  out.data = out.owner.get();
  out.boolean = boolean;
  return out;
}

Array Array::matrix(std::size_t rows, std::size_t cols, std::vector<double> values, bool boolean) {
  if (values.size() != rows * cols) throw std::invalid_argument("Array::matrix: size does not match the shape");
  Array out = allocate(2, rows, cols, boolean);
  // Writes go through owner because data points to const.
  std::copy(values.begin(), values.end(), out.owner.get());
  return out;
}

Array Array::vector(std::vector<double> values, bool boolean) {
  Array out = allocate(1, 1, values.size(), boolean);
  std::copy(values.begin(), values.end(), out.owner.get());
  return out;
}

core::Array2D Array::to_array2d() const {
  core::Array2D out(rows, cols);
  // Copies from data, not owner, so views and arrays that point inside a larger buffer come out
  // right.
  std::copy(data, data + size(), out.data.begin());
  return out;
}

Value Value::of(const core::ParamValue& p) {
  if (const double* x = std::get_if<double>(&p)) return Value::real(*x);
  if (const core::Series* s = std::get_if<core::Series>(&p)) return Value::array(Array::view(*s));
  // Only the 2-D array is left here; std::get would throw for another alternative.
  return Value::array(Array::view(std::get<core::Array2D>(p)));
}

double Value::to_double() const {
  if (is_real()) return as_real();
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  // Raised as the evaluator's own failure, so a caller outside an evaluation (the engine reading a
  // result) sees the same exception class as one inside it.
  try {
    if (is_int()) return int_to_double(as_int());
  } catch (const EvalError& e) {
    throw ExecutionException(e);
  }
  throw ExecutionException(EvalError("TypeError", "must be real number, not " + type_name()));
}

std::string Value::type_name() const {
  // The cases follow the order of Value::Storage: None is 0, Array is 5 and functions fall to the
  // default. Reordering the variant would compile and give wrong names here and in repr.
  switch (v.index()) {
    case 0:
      return "NoneType";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "str";
    case 5:
      return "ndarray";
    default:
      return "function";
  }
}

namespace {

std::string element_text(double x, bool boolean) {
  if (boolean) return x != 0.0 ? "True" : "False";
  return core::format_number(x);
}

std::string array_text(const Array& a) {
  auto row_text = [&](std::size_t r) {
    std::string out = "[";
    for (std::size_t c = 0; c < a.cols; ++c) {
      if (c > 0) out += ", ";
      // Row-major: with 2 columns, row 1 starts at data[2]. A boolean 2 x 2 array holding 1, 0, 0,
      // 1 is written array([[True, False], [False, True]]).
      out += element_text(a.data[r * a.cols + c], a.boolean);
    }
    return out + "]";
  };
  // A 1-D array is its single row, without the outer pair of brackets.
  if (a.ndim == 1) return "array(" + row_text(0) + ")";
  std::string out = "array([";
  for (std::size_t r = 0; r < a.rows; ++r) {
    if (r > 0) out += ", ";
    out += row_text(r);
  }
  return out + "])";
}

}  // namespace

// Defined in text.cpp and not declared in text.hpp, so a change of signature must be made here as
// well.
std::string quote_text(const std::string& text);

std::string Value::repr() const {
  switch (v.index()) {
    case 0:
      return "None";
    case 1:
      return as_bool() ? "True" : "False";
    case 2:
      return as_int().str();
    case 3:
      return core::format_number(as_real());
    case 4:
      return quote_text(as_text());
    case 5:
      return array_text(as_array());
    default:
      return "<function>";
  }
}

}  // namespace expr
