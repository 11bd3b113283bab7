// Arrays: the engine binds its time-by-age arrays by reference and evaluates rate texts over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr/expr.hpp"

namespace {

using expr::Array;
using expr::Bindings;
using expr::ExecutionException;
using expr::Value;

// Holds the arrays and the names bound to them. The shapes are chosen by role: `period` and `ph`
// are 3 dates by 2 groups, `zeros` is a single row of 2, and `row` has one dimension.
class ArrayExpr : public ::testing::Test {
 protected:
  ArrayExpr() : period(3, 2), ph(3, 2), zeros(1, 2), row({1.0, 2.0}) {
    // The data is laid out row by row, so `period` has 2 and 4 for the first date. It is filled
    // before the views are taken, because a view keeps a pointer into this storage and a later
    // reallocation would leave it dangling.
    period.data = {2.0, 4.0, 5.0, 8.0, 10.0, 0.5};
    ph.data = {0.5, 0.25, 0.0, 1.0, 0.1, 0.2};
    zeros.data = {0.0, 2.0};
    env.insert_or_assign("infectious_period", Value::array(Array::view(period)));
    env.insert_or_assign("ph", Value::array(Array::view(ph)));
    env.insert_or_assign("z", Value::array(Array::view(zeros)));
    env.insert_or_assign("row", Value::array(Array::view(row)));
    // Unlike the views above, these two arrays hold their own numbers and depend on no member of
    // the fixture.
    env.insert_or_assign("owned", Value::array(Array::matrix(1, 3, {1.0, -2.0, 3.0})));
    env.insert_or_assign("one", Value::array(Array::vector({4.0})));
    env.insert_or_assign("k", Value::real(2.0));
  }

  Value eval(const std::string& text) { return expr::evaluate(text, env); }

  // Members are destroyed in reverse order, so `env` goes before the arrays its views point to;
  // keep it declared last.
  core::Array2D period;
  core::Array2D ph;
  core::Array2D zeros;
  std::vector<double> row;
  Bindings env;
};

TEST_F(ArrayExpr, RateOverTimeByAgeArraysIsElementWise) {
  Value v = eval("1./infectious_period*(1 - ph)");
  ASSERT_TRUE(v.is_array());
  const Array& a = v.as_array();
  EXPECT_EQ(a.ndim, 2u);
  EXPECT_EQ(a.rows, 3u);
  EXPECT_EQ(a.cols, 2u);
  // The first element is 1 / 2 * (1 - 0.5) = 0.25.
  for (std::size_t i = 0; i < period.size(); ++i) EXPECT_DOUBLE_EQ(a[i], 1. / period.data[i] * (1 - ph.data[i]));
  EXPECT_EQ(expr::to_rate_table(v, 3, 2).data, a.to_array2d().data);
}

TEST_F(ArrayExpr, OperatorsAndBroadcastingTable) {
  struct Case {
    const char* text;
    const char* repr;
  };
  // The printed form shows the number of dimensions as well as the values. In `row + ph` the two
  // numbers of `row` are added to each of the three rows, so the first is 1 + 0.5, 2 + 0.25. `z +
  // ph[0]` keeps two dimensions because `z` has them. An array of one element has a truth value,
  // which is why `one` works with `and`, `not` and `if`. In the last case 2**100 becomes a double
  // before it is multiplied.
  const Case cases[] = {
      {"k * row", "array([2.0, 4.0])"},
      {"row - 1", "array([0.0, 1.0])"},
      {"row ** 2", "array([1.0, 4.0])"},
      {"2 ** row", "array([2.0, 4.0])"},
      {"-row", "array([-1.0, -2.0])"},
      {"owned % 2", "array([[1.0, 0.0, 1.0]])"},
      {"row + ph", "array([[1.5, 2.25], [1.0, 3.0], [1.1, 2.2]])"},
      {"z + ph[0]", "array([[0.5, 2.25]])"},
      {"ph[-1]", "array([0.1, 0.2])"},
      {"ph[1][1]", "1.0"},
      {"row > 1", "array([False, True])"},
      {"row == row", "array([True, True])"},
      {"1 < row", "array([False, True])"},
      {"row == 'a'", "array([False, False])"},
      {"2 in row", "True"},
      {"3 in row", "False"},
      {"3 not in row", "True"},
      {"one and 5", "5"},
      {"not one", "False"},
      {"row if one else 0", "array([1.0, 2.0])"},
      {"row is row", "True"},
      {"row is ph", "False"},
      {"2**100 * row", "array([1.2676506002282294e+30, 2.535301200456459e+30])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval(c.text).repr(), c.repr);
  }
}

TEST_F(ArrayExpr, DivisionByZeroInArraysFollowsFloatingPoint) {
  Value v = eval("1/z");
  // `z` is 0 and 2, so the division gives infinity and 0.5 with no exception; 0/0 and a remainder
  // by 0 give NaN.
  EXPECT_EQ(v.as_array()[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.as_array()[1], 0.5);
  EXPECT_TRUE(std::isnan(eval("z/z").as_array()[0]));
  EXPECT_TRUE(std::isnan(eval("z % 0").as_array()[0]));
}

TEST_F(ArrayExpr, FailuresTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The chain `0 < row < 3` fails because it joins two comparisons with `and`, which needs one
  // truth value from the first. Indexes of `row` run from -2 to 1. Shapes (2,) and (1,3) do not
  // fit because their last sizes are 2 and 3 and neither is 1.
  const Case cases[] = {
      {"ph if ph else 0",
       "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"},
      {"row and 1", "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"},
      {"not row", "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"},
      {"0 < row < 3", "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"},
      {"ph[3]", "index 3 is out of bounds for axis 0 with size 3"},
      {"row[-3]", "index -3 is out of bounds for axis 0 with size 2"},
      {"ph[0.5]",
       "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are "
       "valid indices"},
      {"row + owned", "operands could not be broadcast together with shapes (2,) (1,3)"},
      {"row + 'a'", "unsupported operand type(s) for +: 'ndarray' and 'str'"},
      {"row < None", "'<' not supported between instances of 'ndarray' and 'NoneType'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      eval(c.text);
      // Reached only when nothing was thrown; without it, an expression that wrongly succeeds
      // would pass.
      ADD_FAILURE() << "no failure";
    } catch (const ExecutionException& ex) {
      EXPECT_STREQ(ex.what(), c.message);
    }
  }
}

TEST_F(ArrayExpr, EvaluationNeverChangesTheBindings) {
  const core::Array2D period_before = period;
  const core::Array2D ph_before = ph;
  // These expressions mix bound arrays with intermediate results. An evaluator may reuse the
  // buffer of an intermediate result but must not write into a bound array; each text runs twice
  // so that a change made by the first run also feeds the second.
  for (const char* text :
       {"-owned", "owned * 2", "owned + owned", "1 - ph", "-(-ph)", "(ph + 1) * 2", "1./infectious_period*(1 - ph)"}) {
    SCOPED_TRACE(text);
    eval(text);
    eval(text);
  }
  EXPECT_EQ(period, period_before);
  EXPECT_EQ(ph, ph_before);
  EXPECT_EQ(env.at("owned").repr(), "array([[1.0, -2.0, 3.0]])");
}

TEST_F(ArrayExpr, RateTablesBroadcastNumbersAndRows) {
  // A single number fills the whole table, and a row is repeated for every date: `row * 2` is 2, 4
  // and appears once per row.
  EXPECT_EQ(expr::to_rate_table(eval("0.25"), 2, 2).data, (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
  EXPECT_EQ(expr::to_rate_table(eval("row * 2"), 2, 2).data, (std::vector<double>{2, 4, 2, 4}));
  EXPECT_EQ(expr::to_rate_table(eval("z"), 3, 2).data, (std::vector<double>{0, 2, 0, 2, 0, 2}));
  auto table = expr::evaluate_rate_table(*expr::compile_cached("ph * k"), env, 3, 2);
  // Row 2, column 1 of `ph` is 0.2, times `k` = 2.
  EXPECT_EQ(table(2, 1), 0.4);
  try {
    expr::to_rate_table(eval("owned"), 3, 2);
    ADD_FAILURE() << "no failure";
  } catch (const ExecutionException& ex) {
    // The single row could be repeated over the dates, but its 3 columns cannot fit 2 groups.
    EXPECT_STREQ(ex.what(), "a rate of shape (1, 3) does not fit 3 dates by 2 groups");
  }
  EXPECT_THROW(expr::to_rate_table(eval("'a'"), 3, 2), ExecutionException);
  try {
    // The power is computed as an exact integer, so the evaluation succeeds; the failure comes
    // when the table needs a double, whose largest value is about 1.8e308.
    expr::to_rate_table(eval("2**2000"), 3, 2);
    ADD_FAILURE() << "no failure";
  } catch (const ExecutionException& ex) {
    EXPECT_EQ(ex.exc.kind(), "OverflowError");
    EXPECT_STREQ(ex.what(), "int too large to convert to float");
  }
}

TEST(ExprParamValues, ParameterValuesBindWithoutCopies) {
  // The values are named variables that live longer than `env`, because the bindings point into
  // them.
  core::ParamValue series = core::Series{1.0, 2.0, 3.0};
  core::ParamValue matrix = core::Array2D(2, 3, 1.5);
  core::ParamValue number = 0.5;
  Bindings env;
  env.insert_or_assign("s", Value::of(series));
  env.insert_or_assign("m", Value::of(matrix));
  env.insert_or_assign("n", Value::of(number));
  // Equal addresses prove that the binding shares the parameter's storage; equal contents would
  // not.
  EXPECT_EQ(env.at("s").as_array().data, std::get<core::Series>(series).data());
  EXPECT_EQ(env.at("m").as_array().data, std::get<core::Array2D>(matrix).data.data());
  // The series of 3 is spread over both rows of the 2 by 3 matrix: 1.5 * 1 + 0.5 = 2, then 1.5 * 2
  // + 0.5 = 3.5 and 1.5 * 3 + 0.5 = 5.
  EXPECT_EQ(expr::evaluate("m * s + n", env).repr(), "array([[2.0, 3.5, 5.0], [2.0, 3.5, 5.0]])");
}

}  // namespace
