#include "expr/numeric.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "expr/errors.hpp"

namespace expr {

namespace {

EvalError overflow(const char* what) { return EvalError("OverflowError", what); }

unsigned bit_length(const Int& a) { return a.is_zero() ? 0u : static_cast<unsigned>(msb(abs(a))) + 1u; }

// The top bits of |a| as a uint64 with every discarded bit folded into the lowest one ("sticky"),
// and the power of two that scales it back. Enough precision for any correct rounding to 53 bits.
std::uint64_t top_bits(const Int& magnitude, int& shift) {
  unsigned bits = bit_length(magnitude);
  if (bits <= 64) {
    shift = 0;
    return static_cast<std::uint64_t>(magnitude);
  }
  shift = static_cast<int>(bits) - 64;
  Int high = magnitude >> shift;
  bool sticky = (high << shift) != magnitude;
  return static_cast<std::uint64_t>(high) | (sticky ? 1u : 0u);
}

// Rounds a value of at most 64 bits with a sticky lowest bit to a double: the hardware
// conversion rounds ties to even, and the sticky bit breaks false ties.
double round_bits(std::uint64_t m, int shift) {
  if (m >> 63) {
    // Keep 62 significant bits and fold the rest into the sticky bit so the conversion is exact
    // to the final rounding.
    std::uint64_t low = m & 3u;
    m = (m >> 2) | (low != 0 ? 1u : 0u);
    shift += 2;
  }
  return std::ldexp(static_cast<double>(m), shift);
}

}  // namespace

double int_to_double(const Int& i) {
  if (i.is_zero()) return 0.0;
  if (bit_length(i) > 1024) throw overflow("int too large to convert to float");
  int shift = 0;
  std::uint64_t m = top_bits(abs(i), shift);
  double d = round_bits(m, shift);
  if (std::isinf(d)) throw overflow("int too large to convert to float");
  return i.sign() < 0 ? -d : d;
}

double int_true_divide(const Int& a, const Int& b) {
  if (b.is_zero()) throw EvalError("ZeroDivisionError", "division by zero");
  bool negative = (a.sign() < 0) != (b.sign() < 0);
  Int x = abs(a);
  Int y = abs(b);
  if (x.is_zero()) return negative ? -0.0 : 0.0;
  if (bit_length(x) <= 53 && bit_length(y) <= 53) {
    double q = static_cast<double>(static_cast<std::int64_t>(x)) / static_cast<double>(static_cast<std::int64_t>(y));
    return negative ? -q : q;
  }
  // Scale so the integer quotient has 55 or 56 bits, then round once with a sticky bit.
  int diff = static_cast<int>(bit_length(x)) - static_cast<int>(bit_length(y));
  if (diff > 1025) throw overflow("integer division result too large for a float");
  if (diff < -1100) return negative ? -0.0 : 0.0;
  int shift = diff - 55;
  if (shift < 0) {
    x <<= -shift;
  } else {
    y <<= shift;
  }
  Int r;
  Int q;
  divide_qr(x, y, q, r);
  std::uint64_t m = static_cast<std::uint64_t>(q) | (r.is_zero() ? 0u : 1u);
  double d = round_bits(m, shift);
  if (std::isinf(d)) throw overflow("integer division result too large for a float");
  return negative ? -d : d;
}

int compare_int_real(const Int& a, double b) {
  if (std::isinf(b)) return b > 0 ? -1 : 1;
  double f = std::floor(b);
  Int fi(f);
  if (a < fi) return -1;
  if (a > fi) return 1;
  return f == b ? 0 : -1;
}

namespace {

void check_bits(unsigned bits) {
  if (bits > kMaxIntBits) throw overflow("integer result too large");
}

}  // namespace

Int int_add(const Int& a, const Int& b) {
  check_bits(std::max(bit_length(a), bit_length(b)) + 1);
  return a + b;
}

Int int_sub(const Int& a, const Int& b) {
  check_bits(std::max(bit_length(a), bit_length(b)) + 1);
  return a - b;
}

Int int_mul(const Int& a, const Int& b) {
  check_bits(bit_length(a) + bit_length(b));
  return a * b;
}

Int int_floor_div(const Int& a, const Int& b) {
  if (b.is_zero()) throw EvalError("ZeroDivisionError", "integer division or modulo by zero");
  Int q;
  Int r;
  divide_qr(a, b, q, r);
  if (!r.is_zero() && ((r.sign() < 0) != (b.sign() < 0))) --q;
  return q;
}

Int int_mod(const Int& a, const Int& b) {
  if (b.is_zero()) throw EvalError("ZeroDivisionError", "integer division or modulo by zero");
  Int r = a % b;
  if (!r.is_zero() && ((r.sign() < 0) != (b.sign() < 0))) r += b;
  return r;
}

Int int_pow(const Int& a, const Int& b) {
  if (b.is_zero()) return Int(1);
  if (a.is_zero() || a == 1) return a;
  if (a == -1) return bit_test(b, 0) ? Int(-1) : Int(1);
  if (b > kMaxIntBits) throw overflow("integer result too large");
  const unsigned long long exponent = static_cast<unsigned long long>(b);
  // The result has at least (bits of a - 1) * exponent + 1 bits.
  if ((bit_length(a) - 1ull) * exponent + 1ull > kMaxIntBits) throw overflow("integer result too large");
  return boost::multiprecision::pow(a, static_cast<unsigned>(exponent));
}

Int int_lshift(const Int& a, const Int& b) {
  if (b.sign() < 0) throw EvalError("ValueError", "negative shift count");
  if (a.is_zero()) return a;
  if (b > kMaxIntBits) throw overflow("integer result too large");
  unsigned n = static_cast<unsigned>(b);
  check_bits(bit_length(a) + n);
  return a << n;
}

Int int_rshift(const Int& a, const Int& b) {
  if (b.sign() < 0) throw EvalError("ValueError", "negative shift count");
  if (b >= bit_length(a)) return a.sign() < 0 ? Int(-1) : Int(0);
  const unsigned n = static_cast<unsigned>(b);
  if (a.sign() >= 0) return a >> n;
  // Rounds towards minus infinity, as an arithmetic shift of a two's complement value does.
  Int magnitude = -a;
  magnitude -= 1;
  magnitude >>= n;
  magnitude += 1;
  return -magnitude;
}

double real_divide(double a, double b) {
  if (b == 0.0) throw EvalError("ZeroDivisionError", "float division by zero");
  return a / b;
}

double element_mod(double a, double b) {
  if (b == 0.0) return std::nan("");
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

double real_mod(double a, double b) {
  if (b == 0.0) throw EvalError("ZeroDivisionError", "float modulo");
  return element_mod(a, b);
}

double element_floor_div(double a, double b) {
  if (b == 0.0) return a / b;
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div != 0.0) {
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  return std::copysign(0.0, a / b);
}

double real_floor_div(double a, double b) {
  if (b == 0.0) throw EvalError("ZeroDivisionError", "float floor division by zero");
  return element_floor_div(a, b);
}

double real_pow(double a, double b) {
  if (b == 0.0) return 1.0;
  if (std::isnan(a)) return a;
  if (std::isnan(b)) return a == 1.0 ? 1.0 : b;
  if (a == 0.0 && b < 0.0 && std::isfinite(b)) {
    throw EvalError("ZeroDivisionError", "0.0 cannot be raised to a negative power");
  }
  if (a < 0.0 && std::isfinite(a) && std::isfinite(b) && std::floor(b) != b) {
    // The reference language would give a complex number, which this language does not have.
    throw EvalError("ValueError", "negative number cannot be raised to a fractional power");
  }
  double r = std::pow(a, b);
  if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) {
    throw overflow("(34, 'Numerical result out of range')");
  }
  return r;
}

}  // namespace expr
