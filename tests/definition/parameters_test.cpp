/*
 * Checks how the parameters, seasonality and initial conditions of a definition are split into
 * fixed values and priors to be fitted. parse_parameters handles the first two and
 * parse_initial_conditions the third; both add to the same _priors, so the order of the calls
 * decides the order of the priors and which one wins when names collide. Entries of the wrong
 * shape or type throw. A prior that is well formed but cannot be sampled is still stored, and the
 * reason goes to _error_messages, so that several problems can be reported together. The last test
 * checks the prior builders directly against worked numbers.
 */
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>

#include "core/errors.hpp"
#include "definition/priors.hpp"
#include "definition_support.hpp"

namespace definition {
namespace {

using testing::parser_from;

std::string with_model(const std::string& parameters, const std::string& seasonality,
                       const std::string& initial_conditions = "{}") {
  return "sim_definition:\n  sim_settings:\n    model:\n      id: seirh\n      parameters: " + parameters +
         "\n      seasonality: " + seasonality + "\n      initial_conditions: " + initial_conditions + "\n";
}

// These are plain C strings, so a concatenation needs a std::string among its first two operands;
// two character pointers cannot be added.
const char* kUniform = "{type: fitting, distribution: {type: uniform, params: {low: 1.2, high: 2.5}}}";
const char* kGamma = "{type: fitting, distribution: {type: gamma, params: {mean: 3, sd: 1.5}}}";

// Names come back in the order the priors are held, which the tests compare as part of the
// contract.
std::vector<std::string> prior_names(const SimulationDefinitionParser& parser) { return parser._priors.keys(); }

// One by-age entry may mix kinds: the two fitted groups of ph go to the priors and the three fixed
// ones to the parameters, each named with the parameter, a dash and the age group. A by_age of 0
// counts as false.
TEST(Parameters, FixedFittingAndByAgeInDocumentOrder) {
  auto parser = parser_from(with_model(std::string("{R0: {by_age: false, value: ") + kUniform +
                                           "}, latent_period: {by_age: 0, value: {type: fixed, value: 2}},"
                                           " ph: {by_age: true, value: {a0_4: " +
                                           kGamma + ", a5_19: " + kUniform +
                                           ", a20_49: {type: fixed, value: 0.01}, a50_64: {type: fixed, value: 0.02},"
                                           " a65plus: {type: fixed, value: 0.05}}}}",
                                       "{enabled: false}"));
  parser.parse_parameters();
  // Fixed entries keep document order even though fitted ones between them go elsewhere; alpha
  // follows because seasonality is handled after the parameters.
  EXPECT_EQ(parser._parameters->keys(),
            (std::vector<std::string>{"latent_period", "ph-a20_49", "ph-a50_64", "ph-a65plus", "alpha"}));
  // std::get throws if the variant holds another type, so this also checks that a single number is
  // stored as a double.
  EXPECT_EQ(std::get<double>(parser._parameters->at("ph-a65plus")), 0.05);
  EXPECT_EQ(std::get<double>(parser._parameters->at("alpha")), 1.0);
  // The base name is listed once, not once per age group.
  EXPECT_EQ(*parser._params_by_age, (std::vector<std::string>{"ph"}));
  EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"R0", "ph-a0_4", "ph-a5_19"}));
  const auto& r0 = *parser._priors.at("R0");
  EXPECT_DOUBLE_EQ(r0.support_low(), 1.2);
  EXPECT_DOUBLE_EQ(r0.support_high(), 2.5);
  // The density is one over the width of the interval, 2.5 - 1.2 = 1.3, and zero outside it.
  EXPECT_DOUBLE_EQ(r0.density(2.0), 1 / 1.3);
  EXPECT_EQ(r0.density(2.6), 0.0);
}

// Disabled seasonality gives alpha 1.0 even when a value is written next to it: the 0.7 in the
// second case is ignored. Enabled seasonality treats its value like a parameter, fixed or fitted.
TEST(Parameters, SeasonalityGivesAlpha) {
  struct Case {
    std::string seasonality;
    // When this is false, alpha becomes a prior and the number in the next field is not compared.
    bool alpha_fixed;
    double alpha;
  };
  const Case cases[] = {
      {"{enabled: false}", true, 1.0},
      {"{enabled: no, value: {type: fixed, value: 0.7}}", true, 1.0},
      {"{enabled: true, value: {type: fixed, value: 0.7}}", true, 0.7},
      {std::string("{enabled: yes, value: ") + kUniform + "}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seasonality);
    auto parser = parser_from(with_model(std::string("{R0: {by_age: false, value: ") + kUniform + "}}", c.seasonality,
                                         std::string("{I: {by_age: false, value: ") + kGamma + "}}"));
    parser.parse_parameters();
    parser.parse_initial_conditions();
    if (c.alpha_fixed) {
      EXPECT_EQ(std::get<double>(parser._parameters->at("alpha")), c.alpha);
      EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"R0", "I"}));
    } else {
      EXPECT_FALSE(parser._parameters->contains("alpha"));
      // alpha comes after every parameter prior and before every initial-condition prior
      EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"R0", "alpha", "I"}));
    }
  }
}

// Initial conditions follow the same split and naming as parameters but have their own store and
// their own by-age list. The fitted ones join the priors shared with the parameters; here that
// list holds nothing else, because parse_parameters is not called.
TEST(InitialConditions, FixedFittingAndByAge) {
  auto parser = parser_from(with_model(
      "{}", "{enabled: false}",
      std::string("{E: {by_age: false, value: {type: fixed, value: 0.01}}, I: {by_age: yes, value: {a0_4: ") + kGamma +
          ", a5_19: {type: fixed, value: 0.5}}}, R: {by_age: false, value: " + kUniform + "}}"));
  parser.parse_initial_conditions();
  EXPECT_EQ(parser._initial_conditions->keys(), (std::vector<std::string>{"E", "I-a5_19"}));
  EXPECT_EQ(parser._initial_conditions->at("E"), 0.01);
  EXPECT_EQ(*parser._ic_by_age, (std::vector<std::string>{"I"}));
  EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"I-a0_4", "R"}));
}

TEST(InitialConditions, ReplacePriorOfSameNameAndKeepItsPlace) {
  auto parser = parser_from(with_model(
      std::string("{I: {by_age: false, value: ") + kUniform + "}, R0: {by_age: false, value: " + kUniform + "}}",
      "{enabled: false}", std::string("{I: {by_age: false, value: ") + kGamma + "}}"));
  parser.parse_parameters();
  parser.parse_initial_conditions();
  EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"I", "R0"}));
  EXPECT_EQ(parser._priors.at("I")->family(), calibration::Prior::Family::Gamma);
}

TEST(Parameters, RefusedEntries) {
  struct Case {
    std::string parameters, seasonality, initial_conditions;
    std::string message;
    // Chooses the expected exception type: MissingKeyError for an absent or null entry,
    // InvalidValueError for an unknown type or distribution name.
    bool missing_key;
  };
  // Type and distribution names are case sensitive, so Uniform is refused. A bad age group is
  // found even after a sound one. An empty parameters map is accepted, whereas a null one counts
  // as missing.
  const Case cases[] = {
      {"{R0: {by_age: false, value: {type: fitting, distribution: {type: normal, params: {mean: 1, sd: 1}}}}}",
       "{enabled: false}", "{}", "Invalid distribution type: normal", false},
      {"{R0: {by_age: false, value: {type: fitting, distribution: {type: Uniform, params: {low: 1, high: 2}}}}}",
       "{enabled: false}", "{}", "Invalid distribution type: Uniform", false},
      {"{R0: {by_age: false, value: {type: estimated, value: 1}}}", "{enabled: false}", "{}",
       "Invalid parameter type: estimated", false},
      {"{ph: {by_age: true, value: {a0_4: {type: fixed, value: 1}, a5_19: {type: estimated, value: 1}}}}",
       "{enabled: false}", "{}", "Invalid parameter type: estimated", false},
      {"{R0: {by_age: false, value: {type: fixed, value: 1}}}", "{enabled: true, value: {type: guess}}", "{}",
       "Invalid parameter type: guess", false},
      {"{}", "{enabled: false}", "{I: {by_age: true, value: {a0_4: {type: estimated}}}}",
       "Invalid parameter type: estimated", false},
      {"{R0: {value: {type: fixed, value: 1}}}", "{enabled: false}", "{}",
       "definition.yaml: line 5: sim_definition.sim_settings.model.parameters.R0 has no key 'by_age'", true},
      {"{R0: {by_age: false, value: {type: fixed}}}", "{enabled: false}", "{}",
       "definition.yaml: line 5: sim_definition.sim_settings.model.parameters.R0.value has no key 'value'", true},
      {"{R0: {by_age: false, value: {type: fitting, distribution: {type: gamma, params: {mean: 1}}}}}",
       "{enabled: false}", "{}",
       "definition.yaml: line 5: sim_definition.sim_settings.model.parameters.R0.value.distribution.params has no "
       "key 'sd'",
       true},
      {"{R0: {by_age: false, value: {type: fixed, value: 1}}}", "{}", "{}",
       "definition.yaml: line 6: sim_definition.sim_settings.model.seasonality has no key 'enabled'", true},
      {"~", "{enabled: false}", "{}",
       "definition.yaml: line 5: sim_definition.sim_settings.model.parameters is missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters + " / " + c.seasonality + " / " + c.initial_conditions);
    auto parser = parser_from(with_model(c.parameters, c.seasonality, c.initial_conditions));
    // Both steps run inside one check because the failure may come from either: the case with a
    // bad initial condition passes parse_parameters and throws in the second call.
    auto run = [&] {
      parser.parse_parameters();
      parser.parse_initial_conditions();
    };
    if (c.missing_key) {
      EXPECT_THROW_MSG(run(), core::MissingKeyError, c.message);
    } else {
      EXPECT_THROW_MSG(run(), core::InvalidValueError, c.message);
    }
  }
}

// These parses must not throw. A list with two or three messages shows that checking goes on after
// the first problem in a prior.
TEST(Priors, ThoseThatCannotBeSampledAreCollectedAsValidationMessages) {
  // Each case: the distribution of R0 and the messages for error.msg. Every other entry is sound.
  struct Case {
    std::string distribution;
    std::vector<std::string> messages;
  };
  const std::string uniform = "Invalid prior for R0: uniform ";
  const std::string truncated = "Invalid prior for R0: truncated normal ";
  const std::string gamma = "Invalid prior for R0: gamma ";
  // Values are checked first, and bounds are compared only once they are usable: nan and inf give
  // two messages but none about their order. From -1e308 to 1e308 the width, 2e308, exceeds the
  // largest double. YAML's no and yes arrive as booleans and are not taken as 0 and 1. In the tail
  // case the true probability is around exp(-5000), too small for a double, so a plain difference
  // of two cumulative values would wrongly refuse it.
  const Case cases[] = {
      {"{type: uniform, params: {low: 2, high: 1}}",
       {uniform + "high must be greater than low, got low 2.0 and high 1.0"}},
      {"{type: uniform, params: {low: 1.5, high: 1.5}}",
       {uniform + "high must be greater than low, got low 1.5 and high 1.5"}},
      {"{type: uniform, params: {low: .nan, high: .inf}}",
       {uniform + "low must be a finite number, got nan", uniform + "high must be a finite number, got inf"}},
      {"{type: uniform, params: {low: -1.0e+308, high: 1.0e+308}}",
       {uniform + "interval from low -1e+308 to high 1e+308 is too wide to sample"}},
      {"{type: uniform, params: {low: no, high: yes}}",
       {uniform + "low must be a number, got boolean false", uniform + "high must be a number, got boolean true"}},
      {"{type: truncated normal, params: {mean: 1, sd: 0, min: 0, max: 2}}",
       {truncated + "sd must be greater than 0, got 0.0"}},
      {"{type: truncated normal, params: {mean: 1, sd: -1, min: 2, max: 1}}",
       {truncated + "sd must be greater than 0, got -1.0",
        truncated + "max must be greater than min, got min 2.0 and max 1.0"}},
      {"{type: truncated normal, params: {mean: .inf, sd: .nan, min: .nan, max: 3}}",
       {truncated + "mean must be a finite number, got inf", truncated + "sd must be a finite number, got nan",
        truncated + "min must be a finite number, got nan"}},
      {"{type: truncated normal, params: {mean: 0, sd: 1.0e-300, min: 1.0e+300, max: 2.0e+300}}",
       {truncated + "with mean 0.0 and sd 1e-300 has no probability between min 1e+300 and max 2e+300"}},
      // far out in a tail, but still some probability
      {"{type: truncated normal, params: {mean: 0, sd: 1, min: 100, max: 200}}", {}},
      {"{type: gamma, params: {mean: 0, sd: -2}}",
       {gamma + "mean must be greater than 0, got 0.0", gamma + "sd must be greater than 0, got -2.0"}},
      {"{type: gamma, params: {mean: true, sd: 1}}", {gamma + "mean must be a number, got boolean true"}},
      // sound priors, infinite truncation bounds among them
      {"{type: uniform, params: {low: 1.2, high: 2.5}}", {}},
      {"{type: truncated normal, params: {mean: 1, sd: 1, min: -.inf, max: .inf}}", {}},
      {"{type: gamma, params: {mean: 3, sd: 1.5}}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distribution);
    const std::string r0 = "{R0: {by_age: false, value: {type: fitting, distribution: " + c.distribution + "}}}";
    auto parser = parser_from(with_model(r0, "{enabled: false}"));
    parser.parse_parameters();
    EXPECT_EQ(parser._error_messages, c.messages);
    // The prior is stored even when it has messages, so code that samples must look at
    // _error_messages first.
    EXPECT_EQ(prior_names(parser), (std::vector<std::string>{"R0"}));
  }
}

// The messages follow the parse order: parameters, then alpha from seasonality, then initial
// conditions. A by-age prior is reported as ph-a0_4, the name under which it is stored, and the
// fixed group beside it adds no message.
TEST(Priors, MessagesNameTheByAgeNameAndComeInDocumentOrder) {
  auto parser = parser_from(with_model(
      "{ph: {by_age: true, value: {a0_4: {type: fitting, distribution: {type: gamma, params: {mean: -1, sd: 1}}},"
      " a5_19: {type: fixed, value: 0.01}}}}",
      std::string(
          "{enabled: true, value: {type: fitting, distribution: {type: uniform, params: {low: 1, high: 0.5}}}}"),
      "{I: {by_age: false, value: {type: fitting, distribution: {type: uniform, params: {low: 5, high: 5}}}}}"));
  parser.parse_parameters();
  parser.parse_initial_conditions();
  EXPECT_EQ(
      parser._error_messages,
      (std::vector<std::string>{"Invalid prior for ph-a0_4: gamma mean must be greater than 0, got -1.0",
                                "Invalid prior for alpha: uniform high must be greater than low, got low 1.0 and "
                                "high 0.5",
                                "Invalid prior for I: uniform high must be greater than low, got low 5.0 and high "
                                "5.0"}));
}

// Unlike an unusable prior, a value of the wrong kind stops the parse with an exception that gives
// line and path.
TEST(Parameters, WrongKindsNameThePlace) {
  auto parser = parser_from(with_model("[1, 2]", "{enabled: false}"));
  EXPECT_THROW_MSG(parser.parse_parameters(), core::InvalidValueError,
                   "definition.yaml: line 5: sim_definition.sim_settings.model.parameters must be a map, not list");
  // The inner quotes make 1.5 a YAML string. It is refused rather than converted, although its
  // text would parse as a number.
  auto text_value =
      parser_from(with_model("{R0: {by_age: false, value: {type: fixed, value: '1.5'}}}", "{enabled: false}"));
  EXPECT_THROW_MSG(text_value.parse_parameters(), core::InvalidValueError,
                   "definition.yaml: line 5: sim_definition.sim_settings.model.parameters.R0.value.value must be a "
                   "number, not text '1.5'");
}

// The first two stored parameters are the bounds in standard deviations from the mean: (0 - 5) / 2
// = -2.5 and (10 - 5) / 2 = 2.5. The support is still reported in the original units, 0 to 10.
TEST(Priors, FamiliesFromTheirWrittenParameters) {
  auto truncated = truncnorm_from_mean_sd_bounds(5, 2, 0, 10);
  EXPECT_EQ(truncated->family(), calibration::Prior::Family::TruncatedNormal);
  EXPECT_DOUBLE_EQ(truncated->params()[0], -2.5);
  EXPECT_DOUBLE_EQ(truncated->params()[1], 2.5);
  EXPECT_DOUBLE_EQ(truncated->support_low(), 0);
  EXPECT_DOUBLE_EQ(truncated->support_high(), 10);
  // density of N(5, 2) restricted to [0, 10], renormalised
  boost::math::normal_distribution<> normal(5, 2);
  // Cutting off the tails leaves about 0.988 of the probability, so the density is divided by that
  // to integrate to one again. At x = 5 it rises from about 0.1995 to 0.2020.
  const double mass = boost::math::cdf(normal, 10.0) - boost::math::cdf(normal, 0.0);
  for (double x : {0.0, 1.0, 5.0, 9.5}) EXPECT_NEAR(truncated->density(x), boost::math::pdf(normal, x) / mass, 1e-12);
  EXPECT_EQ(truncated->density(10.5), 0.0);
  // The fixed seed makes the draws repeatable. ASSERT ends the test at the first draw out of
  // bounds instead of printing up to 2000 failures.
  core::Rng rng(7);
  for (int i = 0; i < 2000; ++i) {
    const double x = truncated->sample(rng);
    ASSERT_GE(x, 0.0);
    ASSERT_LE(x, 10.0);
  }

  // Without explicit bounds the range runs from 0 to infinity: the lower bound is stored as (0 -
  // 1) / 1 = -1.
  auto defaults = truncnorm_from_mean_sd_bounds(1, 1);
  EXPECT_DOUBLE_EQ(defaults->params()[0], -1.0);
  EXPECT_TRUE(std::isinf(defaults->params()[1]));

  // Shape is (mean / sd) squared, (3 / 1.5)^2 = 4, and scale is sd squared over mean, 2.25 / 3 =
  // 0.75. Their product gives back the mean, 3.
  auto gamma = gamma_from_mean_sd(3, 1.5);
  EXPECT_EQ(gamma->family(), calibration::Prior::Family::Gamma);
  EXPECT_DOUBLE_EQ(gamma->params()[0], 4.0);   // shape
  EXPECT_DOUBLE_EQ(gamma->params()[1], 0.75);  // scale
  EXPECT_DOUBLE_EQ(gamma->params()[2], 0.0);

  // Building from a YAML record must give the same parameters as the direct call above. Mean and
  // sd are kept in places 2 and 3, after the scaled bounds.
  auto from_record = get_prior(
      platform::read_yaml_text("{type: truncated normal, params: {mean: 5, sd: 2, min: 0, max: 10}}", "t.yaml"));
  EXPECT_DOUBLE_EQ(from_record->params()[0], -2.5);
  EXPECT_DOUBLE_EQ(from_record->params()[2], 5.0);
  EXPECT_DOUBLE_EQ(from_record->params()[3], 2.0);
}

}  // namespace
}  // namespace definition
