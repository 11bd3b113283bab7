/*
 * Pins what the expression language accepts, refuses and computes, with the expected reprs and
 * messages spelled out in tables. A text can fail at three points, each with its own exception:
 * the Expr constructor raises CompilationException for text that does not parse and
 * ValidationException for a construct outside the model's whitelist, and eval raises
 * ExecutionException. Plain evaluations go through eval_engine, which uses the engine's model.
 * Tests that need calls or attributes widen a clone of that model, so the engine's own whitelist
 * stays as the model tests expect it.
 */
#include "expr/expr.hpp"
#include "expr/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using expr::Bindings;
using expr::CompilationException;
using expr::ExecutionException;
using expr::Expr;
using expr::ValidationException;
using expr::Value;

// Compiles and evaluates in one step, so any of the three exceptions can come out of it. Without
// bindings, a name that gets evaluated fails as undefined.
Value eval_engine(const std::string& text, const Bindings& env = {}) {
  return Expr(text, expr::engine_eval_model()).eval(env);
}

// Results are compared by repr, which shows the type along with the value: "4/2" has to give
// "2.0", and "2" would fail.
TEST(ExprValues, ArithmeticFollowsTheReferenceRules) {
  struct Case {
    const char* text;
    const char* repr;
  };
  // Some rows fix rules that are easy to break. "2**3**2" groups from the right, 2**9 = 512, and
  // "-2**2" negates the power. A remainder takes the sign of the divisor, so -7 % 3 is 2 and 7 %
  // -3 is -2. "2**53 + 1 == 2.0**53" is False only if the integer is compared exactly; rounded to
  // a double first, 9007199254740993 would become 9007199254740992 and match.
  const Case cases[] = {
      {"2**3", "8"},
      {"-2**2", "-4"},
      {"2**-1", "0.5"},
      {"2**3**2", "512"},
      {"(-2)**2", "4"},
      {"--3", "3"},
      {"7 % 3", "1"},
      {"-7 % 3", "2"},
      {"7 % -3", "-2"},
      {"-7.5 % 2", "0.5"},
      {"1/2", "0.5"},
      {"4/2", "2.0"},
      {"0.25", "0.25"},
      {"1.", "1.0"},
      {".5", "0.5"},
      {"2e-3", "0.002"},
      {"1.5E+2", "150.0"},
      {"2**100", "1267650600228229401496703205376"},
      {"2**100 - 2**100 + 1", "1"},
      {"(2**64 + 1) / 2**64", "1.0"},
      {"1 + 2 * 3 - 4", "3"},
      {"True + True", "2"},
      {"'ab' + 'c'", "'abc'"},
      {"'ab' * 2", "'abab'"},
      {"'abc'[-1]", "'c'"},
      {"1 < 2 < 3", "True"},
      {"3 > 2 > 2", "False"},
      {"2**53 + 1 == 2.0**53", "False"},
      {"1 == 1.0", "True"},
      {"'a' in 'cat'", "True"},
      {"'a' not in 'cat'", "False"},
      {"None is None", "True"},
      {"0 or 'x'", "'x'"},
      {"'' and 1", "''"},
      {"2 and 3", "3"},
      {"not 0", "True"},
      {"1 if 0 else 2", "2"},
      {"1 if 1 else 2 if 0 else 3", "1"},
      {"0 if 0 else 2 if 0 else 3", "3"},
      {"(1 +\n 2)", "3"},
      {"1 # a comment", "1"},
      {"1e999", "inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eval_engine(c.text).repr(), c.repr);
  }
}

TEST(ExprValues, PlainResultsKeepTheirType) {
  EXPECT_TRUE(eval_engine("0.25").is_real());
  EXPECT_TRUE(eval_engine("3").is_int());
  EXPECT_TRUE(eval_engine("1 < 2").is_bool());
  EXPECT_TRUE(eval_engine("None").is_none());
}

// The failure's message must be readable both from the exception itself and from the exc it
// carries, whose kind is the name of the matching Python exception class.
TEST(ExprErrors, EvaluationFailuresCarryTheUnderlyingFailure) {
  struct Case {
    const char* text;
    const char* kind;
    const char* message;
  };
  // The wording depends on the operands: division by zero has different messages for 1/0, 1 % 0
  // and 1.5 / 0, and a str on the left of + fails differently from one on the right. "9**9**9"
  // would need 9 to the power 387420489, so it has to be refused as too large and not computed. A
  // float power that overflows is an error, although the literal 1e999 is accepted as inf.
  const Case cases[] = {
      {"rate * 2", "NameError", "name 'rate' is not defined"},
      {"1/0", "ZeroDivisionError", "division by zero"},
      {"1 % 0", "ZeroDivisionError", "integer division or modulo by zero"},
      {"1.5 / 0", "ZeroDivisionError", "float division by zero"},
      {"0**-1", "ZeroDivisionError", "0.0 cannot be raised to a negative power"},
      {"(-8)**0.5", "ValueError", "negative number cannot be raised to a fractional power"},
      {"10.0**400", "OverflowError", "(34, 'Numerical result out of range')"},
      {"9**9**9", "OverflowError", "integer result too large"},
      {"'a' + 1", "TypeError", "can only concatenate str (not \"int\") to str"},
      {"1 + 'a'", "TypeError", "unsupported operand type(s) for +: 'int' and 'str'"},
      {"1 < 'a'", "TypeError", "'<' not supported between instances of 'int' and 'str'"},
      {"-'a'", "TypeError", "bad operand type for unary -: 'str'"},
      {"'abc'[3]", "IndexError", "string index out of range"},
      {"3[0]", "TypeError", "'int' object is not subscriptable"},
      {"1 in 2", "TypeError", "argument of type 'int' is not iterable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      eval_engine(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const ExecutionException& ex) {
      EXPECT_EQ(ex.exc.kind(), c.kind);
      EXPECT_STREQ(ex.what(), c.message);
      EXPECT_STREQ(ex.exc.what(), c.message);
    }
  }
}

// Validation reports the first refused node in the order of its walk, so a text with several of
// them pins that order. "1/0 + f(x)" must name the call and not the division by zero, since the
// constructor evaluates nothing.
TEST(ExprErrors, RefusedConstructsAreNamedBeforeAnyEvaluation) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"+x", "Node type 'UAdd' is not allowed. (whitelist it manually)"},
      {"a // b", "Node type 'FloorDiv' is not allowed. (whitelist it manually)"},
      {"f(x)", "Node type 'Call' is not allowed. (whitelist it manually)"},
      {"a.b", "Node type 'Attribute' is not allowed. (whitelist it manually)"},
      {"a[1:3]", "Node type 'Slice' is not allowed. (whitelist it manually)"},
      {"a[1, 2]", "Node type 'Tuple' is not allowed. (whitelist it manually)"},
      // The walk meets the attribute read (left operand) before the floor division operator.
      {"a + b.c // d", "Node type 'Attribute' is not allowed. (whitelist it manually)"},
      // The operator of a unary operation comes before its operand.
      {"~a.b", "Node type 'Invert' is not allowed. (whitelist it manually)"},
      {"1/0 + f(x)", "Node type 'Call' is not allowed. (whitelist it manually)"},
      {"[1, 2]", "Node type 'List' is not allowed. (whitelist it manually)"},
      {"lambda: 0", "Node type 'Lambda' is not allowed. (whitelist it manually)"},
      {"(y := 2)", "Node type 'NamedExpr' is not allowed. (whitelist it manually)"},
      {"f'{a}'", "Node type 'JoinedStr' is not allowed. (whitelist it manually)"},
      {"x if f(1) else a.b", "Node type 'Call' is not allowed. (whitelist it manually)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Expr e(c.text, expr::engine_eval_model());
      ADD_FAILURE() << "accepted";
    } catch (const ValidationException& ex) {
      EXPECT_STREQ(ex.what(), c.message);
    }
  }
  // The name a is bound nowhere, which does not matter here: names are looked up by eval, not by
  // the constructor. A plain index passes where the slice and the tuple above were refused.
  EXPECT_NO_THROW(Expr("a[0]", expr::engine_eval_model()));
  // The default whitelist has neither multiplication nor power; the engine's has both.
  EXPECT_THROW(
      {
        try {
          Expr("2*3");
        } catch (const ValidationException& ex) {
          EXPECT_STREQ(ex.what(), "Node type 'Mult' is not allowed. (whitelist it manually)");
          // Thrown again so that the enclosing EXPECT_THROW still sees it after the message has
          // been checked.
          throw;
        }
      },
      ValidationException);
  // The power binds tighter than the product, 2 * 9 = 18; grouping the other way would give 36.
  EXPECT_EQ(expr::evaluate("2*3**2", {}).repr(), "18");
}

TEST(ExprErrors, TextsThatAreNotOneExpressionFailToCompile) {
  // Several of these are valid Python, such as 0x10, 1_000, 1j and b'a'. They must fail as syntax,
  // with CompilationException, and not get as far as the whitelist.
  const std::string texts[] = {"",   "1 +", "a b",  " a",     "\ta",     "a = 1",  "import os", "a\nb",
                               "(a", "a)",  "'abc", "1 if 2", "*a",      "x := 1", "0x10",      "1_000",
                               "1j", "01",  "$",    "a ! b",  "'''a'''", "b'a'",   "..."};
  for (const std::string& text : texts) {
    SCOPED_TRACE(expr::quote_text(text));
    EXPECT_THROW(Expr(text, expr::engine_eval_model()), CompilationException);
  }
  // Blanks and line ends after the expression are accepted, and so is a line break inside
  // parentheses. A blank before it, or a second line with content, is refused in the list above.
  for (const char* ok : {"a ", "a\n", "a \n\n", "a\r\n", "(a\n)"}) {
    SCOPED_TRACE(expr::quote_text(ok));
    EXPECT_NO_THROW(Expr(ok, expr::engine_eval_model()));
  }
  try {
    Expr("1 +");
  } catch (const CompilationException& ex) {
    EXPECT_STREQ(ex.what(), "invalid syntax (<usercode>, line 1)");
    EXPECT_EQ(ex.exc.kind(), "SyntaxError");
  }
}

// Whatever is wrong with the text, be it depth, length, an oversized number or broken encoding,
// the result must be a CompilationException and not a stack overflow.
TEST(ExprErrors, HostileTextsAreRefusedWithoutCrashing) {
  const std::string deep_parens = std::string(100000, '(') + "a" + std::string(100000, ')');
  // Texts without brackets nest too. 1+1+1 is (1+1)+1, so a long sum goes deep on the left, while
  // 2**2**2 goes deep on the right. The last entries hold a NUL byte, a byte that UTF-8 does not
  // use, a lead byte without its continuation, and an encoded surrogate.
  const std::string texts[] = {
      deep_parens,
      std::string(100000, '-') + "1",
      std::string(100000, '[') + "1",
      [] {
        std::string t;
        for (int i = 0; i < 50000; ++i) t += "1+";
        return t + "1";
      }(),
      [] {
        std::string t;
        for (int i = 0; i < 50000; ++i) t += "2**";
        return t + "2";
      }(),
      [] {
        std::string t;
        for (int i = 0; i < 30000; ++i) t += "not ";
        return t + "1";
      }(),
      [] {
        // Each index applies to the result of the one before, so the tree gains a level per "[0]".
        std::string t = "a";
        for (int i = 0; i < 30000; ++i) t += "[0]";
        return t;
      }(),
      [] {
        // Each else branch holds the whole rest of the text as another conditional.
        std::string t = "a";
        for (int i = 0; i < 30000; ++i) t += " if b else a";
        return t;
      }(),
      std::string(expr::kMaxTextLength + 1, '1'),
      std::string(5000, '7'),
      std::string("a\0b", 3),
      "'\xff'",
      "a\xc3",
      "\xed\xa0\x80",
  };
  for (const std::string& text : texts) {
    // Only the start of the text goes into the trace, since the longest ones run to hundreds of
    // thousands of characters.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THROW(Expr(text, expr::engine_eval_model()), CompilationException);
  }
  // Deep but within the limits: evaluated by the same recursive walk that the limits protect.
  std::string chain = "1";
  // 400 additions to the first 1 give 401.
  for (int i = 0; i < 400; ++i) chain += "+1";
  EXPECT_EQ(eval_engine(chain).repr(), "401");
  // The number of minus signs is odd, so the exponent is -1 and the result 2**-1 = 0.5. The
  // parentheses and the signs are each nested about 150 deep.
  std::string nested = std::string(150, '(') + "2" + std::string(150, ')') + "**" + std::string(151, '-') + "1";
  EXPECT_EQ(eval_engine(nested).repr(), "0.5");
  // Long but shallow texts are fine.
  std::string wide = "a";
  // A chained comparison keeps its operands side by side, so 20000 links make the text longer
  // without making the tree deeper.
  for (int i = 0; i < 20000; ++i) wide += " < a";
  EXPECT_NO_THROW(Expr(wide, expr::engine_eval_model()));
}

TEST(ExprEval, ConditionalEvaluatesOnlyTheChosenBranch) {
  Bindings env;
  env.insert_or_assign("c", Value::integer(1));
  env.insert_or_assign("x", Value::real(2.0));
  // 'missing' is unbound: evaluating it would fail.
  EXPECT_EQ(eval_engine("x if c else missing", env).repr(), "2.0");
  EXPECT_EQ(eval_engine("missing if not c else x", env).repr(), "2.0");
  // The operators and and or yield an operand, not a bool: the result is the 1 bound to c, and
  // below it is the 0 that ended the and.
  EXPECT_EQ(eval_engine("c or missing", env).repr(), "1");
  EXPECT_EQ(eval_engine("0 and missing", env).repr(), "0");
  EXPECT_EQ(eval_engine("2 < 1 < missing", env).repr(), "False");
  // The counterpart of the line before: 1 < 2 holds, so the chain goes on to the unbound name and
  // fails. This also shows that reaching missing really raises.
  EXPECT_THROW(eval_engine("1 < 2 < missing", env), ExecutionException);
}

// A whitelist that allows calls of one imported function, which counts its calls.
struct CountingModel {
  int calls = 0;
  expr::EvalModel model;
  // The function captures this, so the object has to outlive the expressions that call five and
  // must not be copied: a copy's function would still count into the original. Adding "Call" to
  // the nodes is enough to call it, without an entry in allowed_functions.
  CountingModel() {
    model = expr::engine_eval_model().clone();
    model.nodes.push_back("Call");
    model.imported_functions.insert_or_assign("five", [this](const std::vector<Value>&) {
      ++calls;
      return Value::integer(5);
    });
  }
};

// "0 < five() < 10" means 0 < five() and five() < 10, but the middle operand has to be evaluated
// once and its value used in both comparisons.
TEST(ExprEval, ChainedComparisonEvaluatesEachOperandOnce) {
  CountingModel m;
  Expr e("0 < five() < 10", m.model);
  EXPECT_EQ(e.eval().repr(), "True");
  EXPECT_EQ(m.calls, 1);
  Expr stop("9 < 1 < five()", m.model);
  EXPECT_EQ(stop.eval().repr(), "False");
  // Still 1 from the first expression: 9 < 1 is false, so the chain ends before the call.
  EXPECT_EQ(m.calls, 1);
}

// One compiled expression is evaluated against different bindings, which works because the name is
// looked up afresh by each eval. Either pointer may be null when there are no such bindings.
TEST(ExprEval, LocalsWinOverGlobalsWhichWinOverImportedFunctions) {
  CountingModel m;
  Expr e("five", m.model);
  // With nothing bound, the bare name yields the imported function itself as a value, uncalled.
  EXPECT_TRUE(e.eval().is_function());
  Bindings globals;
  globals.insert_or_assign("five", Value::integer(50));
  EXPECT_EQ(e.eval(&globals, nullptr).repr(), "50");
  Bindings locals;
  locals.insert_or_assign("five", Value::integer(500));
  EXPECT_EQ(e.eval(&globals, &locals).repr(), "500");
  EXPECT_EQ(Expr("five()", m.model).eval().repr(), "5");
}

// x and y hold equal numbers from two separate Value::real calls, so only == may find them alike.
// For "x is x" to be true, reading a name twice has to give the same object.
TEST(ExprEval, IdentityIsSameObjectNotEquality) {
  Bindings env;
  env.insert_or_assign("x", Value::real(1000.5));
  env.insert_or_assign("y", Value::real(1000.5));
  EXPECT_EQ(eval_engine("x is x", env).repr(), "True");
  EXPECT_EQ(eval_engine("x is y", env).repr(), "False");
  EXPECT_EQ(eval_engine("x == y", env).repr(), "True");
  EXPECT_EQ(eval_engine("x is not y", env).repr(), "True");
  // 1000.5 counts as true, so or must hand back the very object bound to x and not a new value.
  EXPECT_EQ(eval_engine("(x or 0) is x", env).repr(), "True");
}

TEST(ExprModel, WhitelistsHaveTheirNamesInOrderAndClonesAreIndependent) {
  const std::vector<std::string> base = {
      "Num",  "Str",       "Expression", "Constant",     "Compare", "Eq",    "NotEq",   "Gt",
      "GtE",  "Lt",        "LtE",        "Name",         "Load",    "BinOp", "Add",     "Sub",
      "USub", "Subscript", "Index",      "BoolOp",       "And",     "Or",    "UnaryOp", "Not",
      "In",   "NotIn",     "IfExp",      "NameConstant", "Div",     "Mod",   "Is",      "IsNot"};
  EXPECT_EQ(expr::base_eval_model().nodes, base);
  // The engine's list is the base list with two names added at the end. The comparison is between
  // vectors, so the order counts as well.
  std::vector<std::string> engine = base;
  engine.push_back("Mult");
  engine.push_back("Pow");
  EXPECT_EQ(expr::engine_eval_model().nodes, engine);
  EXPECT_TRUE(expr::engine_eval_model().allowed_functions.empty());
  EXPECT_TRUE(expr::engine_eval_model().imported_functions.empty());
  EXPECT_TRUE(expr::engine_eval_model().attributes.empty());

  // Had the clone shared its lists with the base model, the names added here would show up in the
  // checks that follow.
  expr::EvalModel copy = expr::base_eval_model().clone();
  copy.nodes.push_back("Call");
  copy.allowed_functions.push_back("f");
  EXPECT_EQ(expr::base_eval_model().nodes, base);
  EXPECT_TRUE(expr::base_eval_model().allowed_functions.empty());

  // Repeated evaluation must leave the whitelist as it was, without adding names to it on the way.
  for (int i = 0; i < 100; ++i) expr::evaluate("2*3", {});
  EXPECT_EQ(expr::engine_eval_model().nodes, engine);
  EXPECT_EQ(expr::compile_cached("2*3"), expr::compile_cached("2*3"));
}

// What is called decides the rule: a plain name must be in allowed_functions, an attribute must be
// in attributes, and any other callee in the table is an indirect call. That is why "(a or f)(1)"
// is refused although f is allowed. Arguments are checked too, as "f(g(1))" shows.
TEST(ExprModel, CallAndAttributeRulesOfAWiderWhitelist) {
  expr::EvalModel model = expr::engine_eval_model().clone();
  model.nodes.insert(model.nodes.end(), {"Call", "Attribute"});
  model.allowed_functions = {"f"};
  model.attributes = {"real"};
  struct Case {
    const char* text;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"f(1)", ""},
      {"g(1)", "Call to function g() is not allowed"},
      {"a.real(1)", ""},
      {"a.imag(1)", "Attribute imag is not allowed"},
      {"f(1)(2)", "Indirect function call"},
      {"a[0](1)", "Indirect function call"},
      {"(a or f)(1)", "Indirect function call"},
      {"f(a.imag)", "Attribute imag is not allowed"},
      {"f(g(1))", "Call to function g() is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // These rows only have to construct; continue keeps them away from the branch that counts
    // acceptance as a failure.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(Expr(c.text, model));
      continue;
    }
    try {
      Expr e(c.text, model);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationException& ex) {
      EXPECT_STREQ(ex.what(), c.message);
    }
  }
  // Allowed by name but not bound: fails when evaluated, not when validated.
  try {
    Expr("f(1)", model).eval();
    ADD_FAILURE() << "evaluated";
  } catch (const ExecutionException& ex) {
    EXPECT_STREQ(ex.what(), "name 'f' is not defined");
  }
}

// The text is put in single quotes, unless it contains a single quote and no double quote. With
// both kinds inside, single quotes are used and the inner ones escaped. Backslashes are doubled,
// and tabs and line ends are written as escapes.
TEST(ExprText, TextFormQuotesLikeALiteral) {
  struct Case {
    const char* text;
    const char* repr;
  };
  const Case cases[] = {
      {"1./infectious_period*(1 - ph)", "Expr(expr='1./infectious_period*(1 - ph)')"},
      {"a == 'b'", "Expr(expr=\"a == 'b'\")"},
      {"'b' + \"c\"", "Expr(expr='\\'b\\' + \"c\"')"},
      {"a\n", "Expr(expr='a\\n')"},
      {"a\\\n+b", "Expr(expr='a\\\\\\n+b')"},
      {"(a\t)", "Expr(expr='(a\\t)')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Expr(c.text, expr::engine_eval_model()).repr(), c.repr);
  }
  // Control characters without a short escape are written as a backslash, x and two hex digits.
  EXPECT_EQ(expr::quote_text(std::string("\x01\x7f", 2)), "'\\x01\\x7f'");
}

}  // namespace
