/*
 * Checks how a transition's parameters become one rate per group. There are two routes to the same
 * numbers: prepare_rate builds a callable from the run's data, to be used step after step, and
 * RateFunction's call works the rate out directly for one step. RateRun supplies hand-made run and
 * step data for both, and the tests set the step index before asking for a rate. Results are
 * compared with worked numbers or, for steady rates, bit for bit between the two routes.
 */
#include <gtest/gtest.h>

#include "support/error_expectations.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "expr/errors.hpp"
#include "model/epimodel.hpp"
#include "model/parameters.hpp"
#include "model/rate_functions.hpp"

namespace model {
namespace {

core::Array2D rows_of(std::vector<std::vector<double>> rows) { return nested_rows_to_array("x", rows); }

// Three steps, two groups; compartments S, I, R with a state at the start of the step.
struct RateRun {
  // The run and step data below point into these members, so they must stay in place for as long
  // as a rate is in use.
  Definitions definitions;
  IndexMap comp_indices{{"S", 0}, {"I", 1}, {"R", 2}};
  std::vector<double> sizes{1000.0, 4000.0};
  // Row g holds the contacts of group g with each group, so group 0 meets group 1 with weight 1.0
  // and group 1 meets group 0 with weight 0.5.
  LayerMap layers{{"overall", rows_of({{2.0, 1.0}, {0.5, 3.0}})}};
  std::vector<double> state{900, 3000, 100, 1000, 0, 0};  // C x G
  RunData run;
  StepData step;

  // The 3 and 2 must agree with n_steps and n_groups below, since the definitions are widened to
  // that shape.
  explicit RateRun(core::ParameterMap parameters) : definitions(create_definitions(parameters, 3, 2)) {
    run.parameters = &definitions;
    run.comp_indices = &comp_indices;
    run.pop_sizes = &sizes;
    run.n_steps = 3;
    run.n_compartments = 3;
    run.n_groups = 2;
    step.run = &run;
    step.contact_matrix = &layers;
    step.overall = layers.get("overall");
    step.pop = state.data();
  }
  // A copy would still point to the members of the object it was made from, so copying is ruled
  // out.
  RateRun(const RateRun&) = delete;
  RateRun& operator=(const RateRun&) = delete;

  std::vector<double> prepared(const RateFunction& fn, const TransitionParams& params, std::size_t t) {
    PreparedRate rate = prepare_rate(fn, params, run);
    step.t = t;
    // The output starts at -1, a value no expected result uses, so a group the rate fails to write
    // stands out.
    std::vector<double> out(2, -1.0);
    rate(step, out.data());
    return out;
  }

  std::vector<double> plain(const RateFunction& fn, const TransitionParams& params, std::size_t t) {
    step.t = t;
    const RateValue value = fn.call(params, step);
    // A direct call may return one number for the whole population; it is repeated for both groups
    // to compare with the prepared form.
    if (const auto* number = std::get_if<double>(&value)) return {*number, *number};
    return std::get<std::vector<double>>(value);
  }
};

// Three shapes are mixed here: one row of values per group, a series over steps, and a full table
// over both.
core::ParameterMap seir_parameters() {
  return {{"infectious_period", rows_of({{2.0, 4.0}})},
          {"ph", core::Series{0.0, 0.5, 1.0}},
          {"beta", rows_of({{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}})}};
}

TEST(RateFunctions, SpontaneousAndMediatedRatesPerStepAndGroup) {
  // Force of infection on group g: sum_j overall(g, j) * I_j / N_j with I/N = (0.1, 0.25).
  const double foi0 = 2.0 * 0.1 + 1.0 * 0.25;
  // Worked out, the forces are 0.2 + 0.25 = 0.45 for group 0 and 0.05 + 0.75 = 0.8 for group 1.
  const double foi1 = 0.5 * 0.1 + 3.0 * 0.25;
  struct Case {
    std::string label;
    RateFunction fn;
    TransitionParams params;
    std::size_t t;
    std::vector<double> expected;
  };
  // At row 1, ph is 0.5, so the rates are 1/2 * 0.5 = 0.25 and 1/4 * 0.5 = 0.125; at row 2, ph is
  // 1 and the full 0.5 and 0.25 remain. The last case names R, which holds nobody, so the rate is
  // zero whatever beta is.
  const std::vector<Case> cases{
      {"expression row 0", spontaneous_rate_function(), "1./infectious_period*(1 - ph)", 0, {0.5, 0.25}},
      {"expression row 1", spontaneous_rate_function(), "1./infectious_period*(1 - ph)", 1, {0.25, 0.125}},
      {"expression row 2", spontaneous_rate_function(), "1./infectious_period*ph", 2, {0.5, 0.25}},
      {"bare name", spontaneous_rate_function(), "beta", 2, {0.5, 0.6}},
      {"expression without a name", spontaneous_rate_function(), "0.25", 1, {0.25, 0.25}},
      {"number", spontaneous_rate_function(), 0.1, 0, {0.1, 0.1}},
      {"number per group", spontaneous_rate_function(), std::vector<double>{0.1, 0.2}, 1, {0.1, 0.2}},
      {"mediated by expression", mediated_rate_function(), {"beta", "I"}, 1, {0.3 * foi0, 0.4 * foi1}},
      {"mediated by number", mediated_rate_function(), {0.5, "I"}, 0, {0.5 * foi0, 0.5 * foi1}},
      {"mediated by an empty agent", mediated_rate_function(), {"beta*2", "R"}, 0, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RateRun run(seir_parameters());
    const std::vector<double> prepared = run.prepared(c.fn, c.params, c.t);
    const std::vector<double> plain = run.plain(c.fn, c.params, c.t);
    for (std::size_t g = 0; g < 2; ++g) {
      EXPECT_DOUBLE_EQ(prepared[g], c.expected[g]) << "group " << g;
      EXPECT_DOUBLE_EQ(plain[g], c.expected[g]) << "group " << g;
    }
  }
}

TEST(RateFunctions, PreparationFailures) {
  struct Case {
    std::string label;
    RateFunction fn;
    TransitionParams params;
    // Receives the action and asserts how it fails, which lets cases with different exception
    // types share one table.
    std::function<void(const std::function<void()>&)> check;
  };
  const auto invalid = [](std::string message) {
    // The message is captured by value because the returned check outlives this call.
    return [message](const std::function<void()>& f) { expect_error<core::InvalidValueError>(f, message); };
  };
  // Expressions can fail in different ways: a quoted text is valid but gives no number, a name
  // without a definition fails when evaluated, and a function call is refused by validation.
  const std::vector<Case> cases{
      {"agent that is no compartment",
       mediated_rate_function(),
       {"beta", "X"},
       [](const std::function<void()>& f) { expect_error<core::MissingKeyError>(f, "'X'"); }},
      {"mediated without an agent", mediated_rate_function(), "beta",
       invalid("A mediated transition takes (rate, agent compartment) as its parameters, got beta")},
      {"spontaneous given a pair",
       spontaneous_rate_function(),
       {"beta", "I"},
       invalid("A spontaneous transition takes one rate as its parameters, got ('beta', 'I')")},
      {"three rates for two groups", spontaneous_rate_function(), std::vector<double>{0.1, 0.2, 0.3},
       invalid("A transition rate has 3 values but the population has 2 groups")},
      {"text result", spontaneous_rate_function(), "'fast'",
       invalid("The rate expression ''fast'' gives a value of type str, not a number or an array")},
      {"unknown name", spontaneous_rate_function(), "1./gamma",
       [](const std::function<void()>& f) { EXPECT_THROW(f(), expr::ExecutionException); }},
      {"refused syntax", spontaneous_rate_function(), "abs(beta)",
       [](const std::function<void()>& f) { EXPECT_THROW(f(), expr::ValidationException); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RateRun run(seir_parameters());
    // This helper both prepares the rate and calls it once, so the check does not tell which of
    // the two steps raised the error. The direct route must fail in the same way.
    c.check([&] { run.prepared(c.fn, c.params, 0); });
    c.check([&] { run.plain(c.fn, c.params, 0); });
  }
}

TEST(RateFunctions, MediatedRateNeedsTheOverallLayer) {
  RateRun run(seir_parameters());
  PreparedRate rate = prepare_rate(mediated_rate_function(), {"beta", "I"}, run.run);
  // Preparing succeeds because it sees only the run; the contact matrix belongs to the step and is
  // looked at when the rate is called.
  run.step.overall = nullptr;
  std::vector<double> out(2);
  expect_error<core::MissingKeyError>([&] { rate(run.step, out.data()); }, "'overall'");
  const core::Array2D wrong_size(3, 3, 1.0);
  // The step keeps only the address, so the matrix must live until the call below has finished.
  run.step.overall = &wrong_size;
  expect_error<core::InvalidValueError>([&] { rate(run.step, out.data()); },
                                        "The overall contact matrix is 3x3 but the population has 2 groups");
}

TEST(RateFunctions, UserKindsAreWrappedAndTheirResultSizeChecked) {
  RateRun run(seir_parameters());
  // The function returns a value per group: the first depends on the step index and the second on
  // the run's step length, which shows that both are reachable from the step data.
  const RateFunction per_step =
      make_rate_function([](const TransitionParams& params, const StepData& data) -> RateValue {
        return std::vector<double>{std::get<double>(params.at(0)) * static_cast<double>(data.t), data.run->dt};
      });
  // Set before preparing, so the result at step 2 is 2.0 * 2 = 4.0 and 0.5.
  run.run.dt = 0.5;
  EXPECT_EQ(run.prepared(per_step, 2.0, 2), (std::vector<double>{4.0, 0.5}));

  // The size of a user function's result is known only once it has run, so three values for two
  // groups come up as an error then.
  const RateFunction wrong_size =
      make_rate_function([](const TransitionParams&, const StepData&) -> RateValue { return std::vector<double>(3); });
  expect_error<core::InvalidValueError>([&] { run.prepared(wrong_size, 0.0, 0); },
                                        "A rate function returned 3 rates but the population has 2 groups");
}

TEST(RateFunctions, APreparedRateKeepsItsOwnRunsValues) {
  RateRun first(seir_parameters());
  PreparedRate first_rate = prepare_rate(spontaneous_rate_function(), "1./infectious_period*(1 - ph)", first.run);
  core::ParameterMap changed = seir_parameters();
  changed.insert_or_assign("infectious_period", 10.0);
  RateRun second(changed);
  // Both rates have the same text and exist before either is called, so values kept by text alone
  // would mix up the two runs.
  PreparedRate second_rate = prepare_rate(spontaneous_rate_function(), "1./infectious_period*(1 - ph)", second.run);

  std::vector<double> out(2);
  first.step.t = 0;
  first_rate(first.step, out.data());
  EXPECT_EQ(out, (std::vector<double>{0.5, 0.25}));
  second.step.t = 0;
  second_rate(second.step, out.data());
  // With a period of 10 and ph = 0 at step 0, both groups get 0.1, while the first run gave 0.5
  // and 0.25.
  EXPECT_EQ(out, (std::vector<double>{0.1, 0.1}));
}

TEST(RateFunctions, EveryModelRegistersTheBuiltInKinds) {
  EpiModel m("m", {"S", "I"});
  // A new model has both kinds without being asked, in this order; a missing one would make the
  // lookup below fail.
  ASSERT_EQ(m.transition_functions.keys(), (std::vector<std::string>{"spontaneous", "mediated"}));
  RateRun run(seir_parameters());
  EXPECT_EQ(run.prepared(m.transition_functions.at("spontaneous"), "beta", 0), (std::vector<double>{0.1, 0.2}));
}

// An arithmetic rate over definitions whose rows are all alike is worked out over one row; it must
// give, bit for bit, what the whole table gives at every step, and be read as a steady rate. A
// definition whose rows differ keeps the rate from being steady.
TEST(RateFunctions, ArithmeticOverAlikeRowsIsTheWholeTable) {
  // Run after run with other values, then the first again: a row worked out once must never stand
  // for other values.
  const core::ParameterMap first{{"a", rows_of({{2.0, 4.0}})},
                                 {"b", 0.3},
                                 {"c", rows_of({{1.5, 2.5}, {1.5, 2.5}, {1.5, 2.5}})},
                                 {"d", core::Series{0.0, 0.5, 1.0}}};
  const core::ParameterMap second = [&] {
    core::ParameterMap values = first;
    // Negative zero equals zero under ==, but dividing by it flips the sign of the infinity, so it
    // tests that signs survive.
    values.insert_or_assign("a", rows_of({{3.0, -0.0}}));
    values.insert_or_assign("b", 0.7);
    return values;
  }();
  struct Case {
    std::string text;
    // Tells whether the prepared rate should be held as a SteadyRate.
    bool steady;
  };
  // a, b and c have alike rows, given as one row, a number and three equal rows. The values of d
  // change from step to step, so an expression that uses d is not steady.
  const Case cases[] = {
      {"1./a", true},
      {"a*b - c/7", true},
      {"-a**0.5 + b % 0.07 - c % 0.4", true},
      {"a / 3 * (2 - b) + 1", true},
      {"c / 0", true},
      {"1./a*(1 - d)", false},
      {"d + b", false},
  };
  for (const core::ParameterMap* parameters : {&first, &second, &first}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + (parameters == &second ? " (second values)" : ""));
      RateRun run(*parameters);
      PreparedRate rate = prepare_rate(spontaneous_rate_function(), c.text, run.run);
      // target gives null unless the callable holds exactly this type, so this checks which form
      // was chosen and not just its numbers.
      EXPECT_EQ(rate.target<SteadyRate>() != nullptr, c.steady);
      // A steady rate is called at the three steps as well, since one stored row has to match the
      // direct result at each of them.
      for (std::size_t t = 0; t < 3; ++t) {
        run.step.t = t;
        std::vector<double> prepared(2, -1.0);
        rate(run.step, prepared.data());
        const std::vector<double> whole = run.plain(spontaneous_rate_function(), c.text, t);
        for (std::size_t g = 0; g < 2; ++g) {
          // Comparing bits tells -0.0 from 0.0 and lets equal NaN patterns match, neither of which
          // == on doubles would do.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(prepared[g]), std::bit_cast<std::uint64_t>(whole[g]))
              << "step " << t << " group " << g << ": " << prepared[g] << " against " << whole[g];
        }
      }
    }
  }
}

}  // namespace
}  // namespace model
