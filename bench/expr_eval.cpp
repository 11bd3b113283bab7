// The engine evaluates each rate text once per run over T x G parameter arrays; these measure
// that against the loop one would write by hand, and the one-off cost of building an Expr.
#include <benchmark/benchmark.h>

#include "core/array2d.hpp"
#include "expr/expr.hpp"

namespace {

// Times one rate formula, 1/period * (1 - ph), over 366 x 5 arrays as a plain loop, as an
// expression compiled beforehand, through the entry that takes text, and in pieces. Two more
// benchmarks cover building the expression and evaluating a formula of scalars alone. Inputs and
// bindings are set up ahead of each timing loop, so the differences between the figures come from
// evaluation, look-up or building.
constexpr std::size_t kDates = 366;
constexpr std::size_t kGroups = 5;

// The periods cycle through 3 to 9, so the division never meets zero, and ph cycles through 0 to
// 0.12. Element 15, for example, has period 4 and ph 0.02, which gives a rate of 0.25 * 0.98 =
// 0.245.
struct Inputs {
  core::Array2D period{kDates, kGroups};
  core::Array2D ph{kDates, kGroups};
  Inputs() {
    for (std::size_t i = 0; i < period.size(); ++i) {
      period.data[i] = 3.0 + static_cast<double>(i % 7);
      ph.data[i] = 0.01 * static_cast<double>(i % 13);
    }
  }
};

void BM_RateHandWritten(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) {
    // Created inside the timed loop, so the figure includes setting up and releasing the result
    // array.
    core::Array2D out(kDates, kGroups);
    for (std::size_t i = 0; i < out.size(); ++i) out.data[i] = 1. / in.period.data[i] * (1 - in.ph.data[i]);
    benchmark::DoNotOptimize(out.data.data());
    // Together with the escaped pointer above, this makes the compiler treat the stored elements
    // as read; otherwise it could drop the loop's writes.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RateHandWritten);

void BM_RateExpr(benchmark::State& state) {
  Inputs in;
  expr::Bindings env;
  env.insert_or_assign("infectious_period", expr::Value::array(expr::Array::view(in.period)));
  env.insert_or_assign("ph", expr::Value::array(expr::Array::view(in.ph)));
  // Compiled before the loop, so neither parsing nor the cache look-up is timed.
  auto compiled = expr::compile_cached("1./infectious_period*(1 - ph)");
  for (auto _ : state) {
    expr::Value v = compiled->eval(env);
    benchmark::DoNotOptimize(v.as_array().data);
  }
}
BENCHMARK(BM_RateExpr);

// The engine's entry: cache look-up by text, then evaluation.
void BM_RateEvaluate(benchmark::State& state) {
  Inputs in;
  expr::Bindings env;
  env.insert_or_assign("infectious_period", expr::Value::array(expr::Array::view(in.period)));
  env.insert_or_assign("ph", expr::Value::array(expr::Array::view(in.ph)));
  const std::string text = "1./infectious_period*(1 - ph)";
  for (auto _ : state) {
    expr::Value v = expr::evaluate(text, env);
    benchmark::DoNotOptimize(v.as_array().data);
  }
}
BENCHMARK(BM_RateEvaluate);

// The rate's pieces on their own: the division dominates, as in the hand-written loop.
void BM_RatePart(benchmark::State& state, const char* text) {
  Inputs in;
  expr::Bindings env;
  env.insert_or_assign("infectious_period", expr::Value::array(expr::Array::view(in.period)));
  env.insert_or_assign("ph", expr::Value::array(expr::Array::view(in.ph)));
  auto compiled = expr::compile_cached(text);
  for (auto _ : state) {
    expr::Value v = compiled->eval(env);
    benchmark::DoNotOptimize(v.as_array().data);
  }
}
BENCHMARK_CAPTURE(BM_RatePart, divide, "1./infectious_period");
BENCHMARK_CAPTURE(BM_RatePart, subtract, "1 - ph");
// No arithmetic here: the cost of evaluating a bare name, to set against the other two.
BENCHMARK_CAPTURE(BM_RatePart, name_only, "ph");

void BM_BuildExpr(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed directly instead of through compile_cached, so every iteration pays for a full
    // build.
    expr::Expr e("1./infectious_period*(1 - ph)", expr::engine_eval_model());
    benchmark::DoNotOptimize(&e);
  }
}
BENCHMARK(BM_BuildExpr);

// With scalars only there is no loop over elements, so this shows the overhead of evaluation
// itself; the result is 0.3 * 155 / 1e6 = 4.65e-5.
void BM_ScalarRate(benchmark::State& state) {
  expr::Bindings env;
  env.insert_or_assign("beta", expr::Value::real(0.3));
  env.insert_or_assign("N", expr::Value::real(1e6));
  env.insert_or_assign("I", expr::Value::real(120.0));
  env.insert_or_assign("A", expr::Value::real(35.0));
  auto compiled = expr::compile_cached("beta*(I+A)/N");
  for (auto _ : state) {
    expr::Value v = compiled->eval(env);
    benchmark::DoNotOptimize(v.as_real());
  }
}
BENCHMARK(BM_ScalarRate);

}  // namespace
