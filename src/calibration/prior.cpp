/*
 * Builds priors from four families, draws from them and evaluates their density or mass. A factory
 * stores the parameters as given, decides once whether they are valid, and fills in the support
 * bounds and, for some families, a normalising constant; sampling and evaluation then only read
 * those fields. The mass of a truncated normal is held as a logarithm so that it survives far out
 * in a tail. Normal and gamma draws use rejection, so the number of generator calls per draw
 * varies.
 */
#include "calibration/prior.hpp"

#include <fmt/format.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/errors.hpp"

namespace calibration {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kLogSqrt2Pi = 0.5 * std::log(2.0 * std::numbers::pi);
const double kSqrt2Pi = std::sqrt(2.0 * std::numbers::pi);

// log P(Z > x) for a standard normal Z, accurate far into the upper tail where erfc underflows.
double log_upper_tail(double x) {
  // The series takes over at 30, before erfc runs out of double range near x = 38. It starts 1 -
  // 1/x^2 + 3/x^4, nested so that each factor is a small correction. An infinite x gives -inf.
  if (x < 30.0) return std::log(0.5 * std::erfc(x / std::numbers::sqrt2));
  const double r = 1.0 / (x * x);
  const double series = 1.0 - r * (1.0 - 3.0 * r * (1.0 - 5.0 * r * (1.0 - 7.0 * r)));
  return -0.5 * x * x - std::log(x) - kLogSqrt2Pi + std::log(series);
}

double upper_tail(double x) { return 0.5 * std::erfc(x / std::numbers::sqrt2); }

// log(Phi(b) - Phi(a)) for a < b, without cancellation in either tail.
double log_normal_mass(double a, double b) {
  // A tail mass is the difference of two tiny numbers, so the larger is factored out: log(p - q) =
  // log p + log(1 - q/p). An interval below zero is mirrored to the upper side, and one that holds
  // zero is one minus both tails.
  if (a > 0.0) return log_upper_tail(a) + std::log1p(-std::exp(log_upper_tail(b) - log_upper_tail(a)));
  if (b < 0.0) return log_upper_tail(-b) + std::log1p(-std::exp(log_upper_tail(-a) - log_upper_tail(-b)));
  return std::log1p(-(upper_tail(-a) + upper_tail(b)));
}

double exponential(core::Rng& rng) { return -std::log1p(-core::uniform01(rng)); }

// Standard normal restricted to [a, b] with 0 < a < b (b may be infinite). An exponential
// proposal with the optimal rate for a wide interval, a uniform one for a narrow interval;
// either accepts at least about a fifth of its proposals, however far the tail lies.
double one_sided_tail(double a, double b, core::Rng& rng) {
  // For a = 3 the rate is about 3.30, so [3, 4] gives 3.30 and takes the exponential branch, while
  // [3, 3.2] gives 0.66 and takes the uniform one. An infinite b passes the test too, so the
  // uniform draw has finite bounds.
  const double alpha = 0.5 * (a + std::sqrt(a * a + 4.0));
  if (alpha * (b - a) >= 1.0) {
    for (;;) {
      const double z = a + exponential(rng) / alpha;
      if (z > b) continue;
      const double d = z - alpha;
      if (core::uniform01(rng) < std::exp(-0.5 * d * d)) return z;
    }
  }
  for (;;) {
    const double z = core::uniform(rng, a, b);
    if (core::uniform01(rng) < std::exp(0.5 * (a - z) * (a + z))) return z;
  }
}

// Standard normal restricted to [a, b], a < b, either bound possibly infinite.
double standard_truncated_normal(double a, double b, core::Rng& rng) {
  if (a > 0.0) return one_sided_tail(a, b, rng);
  if (b < 0.0) return -one_sided_tail(-b, -a, rng);
  // At a width of sqrt(2 pi), about 2.507, both methods accept equally often. For [-1, 1] uniform
  // proposals are accepted about 86% of the time, against 68% for plain normal draws.
  if (b - a >= kSqrt2Pi) {
    for (;;) {
      const double z = core::standard_normal(rng);
      if (z >= a && z <= b) return z;
    }
  }
  for (;;) {
    const double z = core::uniform(rng, a, b);
    if (core::uniform01(rng) < std::exp(-0.5 * z * z)) return z;
  }
}

// Marsaglia and Tsang (2000) for shape >= 1; a shape below 1 is boosted by one and
// corrected with U^(1/shape).
double standard_gamma(double shape, core::Rng& rng) {
  if (shape < 1.0) {
    const double g = standard_gamma(shape + 1.0, rng);
    // Combined as logs, since U^(1/shape) alone can underflow for a small shape.
    return std::exp(std::log(g) + std::log(core::uniform01(rng)) / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = core::standard_normal(rng);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = core::uniform01(rng);
    const double x2 = x * x;
    // Cheap squeeze that settles many draws without a logarithm; the line after it is the exact
    // test, which needs the positive v ensured above.
    if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

std::shared_ptr<const Prior> Prior::uniform(double low, double width) {
  std::shared_ptr<Prior> p(new Prior());
  p->family_ = Family::Uniform;
  p->params_[0] = low;
  p->params_[1] = width;
  // An invalid prior is still returned, with its parameters kept for describe and params while the
  // bounds and the constant become NaN.
  p->valid_ = std::isfinite(low) && positive_finite(width);
  p->low_ = p->valid_ ? low : kNaN;
  p->high_ = p->valid_ ? low + width : kNaN;
  p->norm_ = p->valid_ ? 1.0 / width : kNaN;
  return p;
}

std::shared_ptr<const Prior> Prior::truncated_normal(double a, double b, double loc, double scale) {
  std::shared_ptr<Prior> p(new Prior());
  p->family_ = Family::TruncatedNormal;
  p->params_[0] = a;
  p->params_[1] = b;
  p->params_[2] = loc;
  p->params_[3] = scale;
  p->valid_ = std::isfinite(loc) && positive_finite(scale) && a < b;  // a < b is false for NaN
  if (p->valid_) {
    // With a = -1, b = 2, loc = 10 and scale = 3 the support is [7, 16]. norm_ is the log of the
    // standard normal mass between a and b, not the mass itself.
    p->low_ = loc + a * scale;
    p->high_ = loc + b * scale;
    p->norm_ = log_normal_mass(a, b);
    // bounds so far out that even the log of their mass is not finite
    if (!std::isfinite(p->norm_)) p->valid_ = false;
  }
  if (!p->valid_) p->low_ = p->high_ = p->norm_ = kNaN;
  return p;
}

std::shared_ptr<const Prior> Prior::gamma(double shape, double scale, double loc) {
  std::shared_ptr<Prior> p(new Prior());
  p->family_ = Family::Gamma;
  p->params_[0] = shape;
  p->params_[1] = scale;
  p->params_[2] = loc;
  p->valid_ = positive_finite(shape) && positive_finite(scale) && std::isfinite(loc);
  p->low_ = p->valid_ ? loc : kNaN;
  p->high_ = p->valid_ ? kInf : kNaN;
  return p;
}

std::shared_ptr<const Prior> Prior::discrete_uniform(long low, long high) {
  std::shared_ptr<Prior> p(new Prior());
  p->family_ = Family::DiscreteUniform;
  p->params_[0] = static_cast<double>(low);
  p->params_[1] = static_cast<double>(high);
  // draws index the support with one 64-bit integer; ranges past 2^53 are not exact in doubles
  p->valid_ = low <= high && static_cast<double>(high) - static_cast<double>(low) < 0x1p53;
  p->low_ = p->valid_ ? p->params_[0] : kNaN;
  p->high_ = p->valid_ ? p->params_[1] : kNaN;
  p->norm_ = p->valid_ ? 1.0 / (p->params_[1] - p->params_[0] + 1.0) : kNaN;
  return p;
}

int Prior::num_params() const {
  switch (family_) {
    case Family::Uniform:
    case Family::DiscreteUniform:
      return 2;
    case Family::Gamma:
      return 3;
    case Family::TruncatedNormal:
      return 4;
  }
  return 0;
}

std::string Prior::describe() const {
  switch (family_) {
    case Family::Uniform:
      return fmt::format("uniform(low={}, width={})", params_[0], params_[1]);
    case Family::TruncatedNormal:
      return fmt::format("truncated normal(a={}, b={}, loc={}, scale={})", params_[0], params_[1], params_[2],
                         params_[3]);
    case Family::Gamma:
      return fmt::format("gamma(shape={}, scale={}, loc={})", params_[0], params_[1], params_[2]);
    case Family::DiscreteUniform:
      return fmt::format("discrete uniform(low={}, high={})", params_[0], params_[1]);
  }
  return "prior";
}

double Prior::sample(core::Rng& rng) const {
  // Returns before the generator is touched, so an invalid prior does not shift later draws.
  if (!valid_) return kNaN;
  switch (family_) {
    case Family::Uniform:
      return core::uniform(rng, params_[0], params_[0] + params_[1]);
    case Family::TruncatedNormal:
      return params_[2] + params_[3] * standard_truncated_normal(params_[0], params_[1], rng);
    case Family::Gamma:
      return params_[2] + params_[1] * standard_gamma(params_[0], rng);
    case Family::DiscreteUniform: {
      const auto n = static_cast<std::uint64_t>(params_[1] - params_[0]) + 1;
      return params_[0] + static_cast<double>(core::uniform_index(rng, n));
    }
  }
  return kNaN;
}

double Prior::density(double x) const {
  if (!is_continuous()) throw core::RuntimeError("A discrete prior has no density: " + describe());
  return continuous_density(x);
}

double Prior::mass(double x) const {
  if (is_continuous()) throw core::RuntimeError("A continuous prior has no mass: " + describe());
  return discrete_mass(x);
}

double Prior::continuous_density(double x) const {
  // NaN fails both range comparisons below, so without this test a uniform prior would return its
  // constant for it.
  if (!valid_ || std::isnan(x)) return kNaN;
  if (x < low_ || x > high_) return 0.0;
  switch (family_) {
    case Family::Uniform:
      return norm_;
    case Family::TruncatedNormal: {
      const double z = (x - params_[2]) / params_[3];
      // The terms are summed before exp because the truncated mass may be too small for a double:
      // with a = 40, an infinite b and scale 1 its log is about -804.6, yet the density at z = 40
      // comes out near 40.
      return std::exp(-0.5 * z * z - kLogSqrt2Pi - std::log(params_[3]) - norm_);
    }
    case Family::Gamma: {
      const double shape = params_[0];
      const double scale = params_[1];
      const double y = (x - params_[2]) / scale;
      // At the origin the shape decides: a pole below 1, the exponential's peak at exactly 1, and
      // zero above.
      if (y == 0.0) return shape < 1.0 ? kInf : (shape == 1.0 ? 1.0 / scale : 0.0);
      if (std::isinf(y)) return 0.0;
      return boost::math::gamma_p_derivative(shape, y) / scale;
    }
    case Family::DiscreteUniform:
      break;
  }
  return kNaN;
}

double Prior::discrete_mass(double x) const {
  if (!valid_ || std::isnan(x)) return kNaN;
  if (x < low_ || x > high_ || x != std::floor(x)) return 0.0;
  return norm_;
}

}  // namespace calibration
