/*
 * Checks that describe_failure turns an exception into one line, made of a label for its kind and
 * its message. A plain std::runtime_error gets the general label "error".
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/errors.hpp"
#include "expr/errors.hpp"
#include "forecast/pipeline.hpp"

namespace forecast {
namespace {

TEST(DescribeFailure, EveryErrorIsNamedByItsKind) {
  struct Case {
    // Held through the base class but created as the derived type, so the label has to come from
    // the object's runtime type.
    std::shared_ptr<std::exception> error;
    std::string line;
  };
  // An EvalError brings a kind of its own, which is why the lines built from one have three parts.
  const Case cases[] = {
      {std::make_shared<core::InvalidValueError>("Model X not found"), "invalid value: Model X not found"},
      {std::make_shared<core::MissingKeyError>("'dt'"), "missing key: 'dt'"},
      {std::make_shared<expr::ExecutionException>(expr::EvalError("ZeroDivisionError", "division by zero")),
       "rate expression error: ZeroDivisionError: division by zero"},
      {std::make_shared<expr::CompilationException>(expr::EvalError("SyntaxError", "invalid syntax")),
       "rate expression error: SyntaxError: invalid syntax"},
      {std::make_shared<expr::ValidationException>("Attribute access is not allowed"),
       "rate expression refused: Attribute access is not allowed"},
      {std::make_shared<std::runtime_error>("something else"), "error: something else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe_failure(*c.error), c.line);
  }
}

}  // namespace
}  // namespace forecast
