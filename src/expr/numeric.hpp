#pragma once
// Scalar arithmetic with the reference language's exact rules: unbounded integers, correctly
// rounded conversions and true division, floored remainders, and its failures.
#include "expr/value.hpp"

namespace expr {

// Integer results larger than this many bits are refused (OverflowError) rather than computed:
// a text such as "9**9**9" must fail fast instead of running out of time or memory.
inline constexpr unsigned kMaxIntBits = 1u << 17;

// Correctly rounded (ties to even); OverflowError when the value is beyond the double range.
double int_to_double(const Int& i);
// a / b correctly rounded; ZeroDivisionError, OverflowError.
double int_true_divide(const Int& a, const Int& b);
// -1, 0 or 1 comparing an integer with a finite or infinite double exactly; NaN must be handled
// by the caller.
int compare_int_real(const Int& a, double b);

Int int_add(const Int& a, const Int& b);
Int int_sub(const Int& a, const Int& b);
Int int_mul(const Int& a, const Int& b);
Int int_floor_div(const Int& a, const Int& b);
Int int_mod(const Int& a, const Int& b);
// Non-negative exponent; the result obeys kMaxIntBits.
Int int_pow(const Int& a, const Int& b);
Int int_lshift(const Int& a, const Int& b);
Int int_rshift(const Int& a, const Int& b);

double real_divide(double a, double b);
double real_mod(double a, double b);
double real_floor_div(double a, double b);
double real_pow(double a, double b);

// Floored remainder and floor division for array elements: never fail, IEEE results.
double element_mod(double a, double b);
double element_floor_div(double a, double b);

}  // namespace expr
