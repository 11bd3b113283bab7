#pragma once
// The values of the expression language: none, truth values, unbounded integers, reals, texts,
// callables and numeric arrays. Arrays are either views of caller-owned storage (the engine's
// time-by-age arrays, never copied) or own a buffer shared between the values that hold it.
#include <boost/multiprecision/cpp_int.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"

namespace expr {

using Int = boost::multiprecision::cpp_int;

struct None {
  friend bool operator==(None, None) { return true; }
};

// A one- or two-dimensional array of doubles, row-major. Element-wise results own their buffer;
// `boolean` marks the results of comparisons, whose elements are 0 or 1.
class Array {
 public:
  std::size_t ndim = 1;  // 1: `cols` elements; 2: `rows` x `cols`
  std::size_t rows = 1;
  std::size_t cols = 0;
  const double* data = nullptr;
  // The buffer an element-wise result owns (null for a view of caller storage) and its length;
  // `data` may point inside it (a row of an owned table).
  std::shared_ptr<double[]> owner;
  std::size_t owned_size = 0;
  bool boolean = false;

  static Array view(const core::Array2D& a);
  static Array view(const double* data, std::size_t n);
  static Array view(const std::vector<double>& series) { return view(series.data(), series.size()); }
  static Array matrix(std::size_t rows, std::size_t cols, std::vector<double> values, bool boolean = false);
  static Array vector(std::vector<double> values, bool boolean = false);
  // A new uninitialised owned buffer of the given shape, for results to be written into.
  static Array allocate(std::size_t ndim, std::size_t rows, std::size_t cols, bool boolean = false);

  std::size_t size() const { return rows * cols; }
  double operator[](std::size_t i) const { return data[i]; }
  // A copy of the elements as rows x cols (a 1-D array is one row).
  core::Array2D to_array2d() const;
};

class Value;
using Function = std::function<Value(const std::vector<Value>&)>;

class Value {
 public:
  using Storage = std::variant<None, bool, Int, double, std::string, Array, std::shared_ptr<const Function>>;

  Storage v;
  // Identity for `is`: values with the same non-zero id are the very same object. Zero means a
  // fresh result, identical to nothing else.
  std::uintptr_t id = 0;

  Value() = default;
  Value(double x) : v(std::in_place_type<double>, x) {}  // NOLINT: a plain number is the common case
  static Value none() { return Value(std::in_place_type<None>); }
  static Value boolean(bool b) { return Value(std::in_place_type<bool>, b); }
  static Value integer(Int i) { return Value(std::in_place_type<Int>, std::move(i)); }
  static Value integer(long long i) { return Value(std::in_place_type<Int>, i); }
  static Value real(double x) { return Value(std::in_place_type<double>, x); }
  static Value text(std::string s) { return Value(std::in_place_type<std::string>, std::move(s)); }
  static Value array(Array a) { return Value(std::in_place_type<Array>, std::move(a)); }
  static Value function(Function f) {
    return Value(std::in_place_type<std::shared_ptr<const Function>>, std::make_shared<const Function>(std::move(f)));
  }
  // A view of a parameter value: a number, a series (1-D) or a 2-D array; arrays are not copied,
  // so `p` must outlive every evaluation that uses the value.
  static Value of(const core::ParamValue& p);

  bool is_none() const { return std::holds_alternative<None>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<Int>(v); }
  bool is_real() const { return std::holds_alternative<double>(v); }
  bool is_text() const { return std::holds_alternative<std::string>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_function() const { return std::holds_alternative<std::shared_ptr<const Function>>(v); }
  // A plain number: truth value, integer or real.
  bool is_number() const { return is_bool() || is_int() || is_real(); }

  bool as_bool() const { return std::get<bool>(v); }
  const Int& as_int() const { return std::get<Int>(v); }
  double as_real() const { return std::get<double>(v); }
  const std::string& as_text() const { return std::get<std::string>(v); }
  const Array& as_array() const { return std::get<Array>(v); }

  // The number as a double (truth values and integers converted); ExecutionException for an
  // integer beyond the double range or a value that is not a number.
  double to_double() const;
  // The type's name as the reference language writes it ("int", "float", "str", "ndarray", ...).
  std::string type_name() const;
  // A readable form: 3, 0.5, 'text', True, None, array([[...]]).
  std::string repr() const;

 private:
  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args) : v(type, std::forward<Args>(args)...) {}
};

// Name bindings for evaluation. Binding an array with Value::of / Array::view does not copy it.
using Bindings = core::OrderedMap<std::string, Value>;

}  // namespace expr
