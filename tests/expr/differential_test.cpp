// Compares the evaluator with python3, whose expression semantics are the reference for this
// language: random texts (seeded) are generated and judged by tests/expr/python_oracle.py in one
// batch, then replayed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expr/expr.hpp"

namespace {

using expr::Bindings;
using expr::Value;

// Pairs a generated text with the outcome python3 gave for it, in the spelling that value_outcome
// and refused_kind produce, such as "bool True" or "refused Call".
struct Case {
  std::string text;
  std::string expected;
};

// The texts travel as hex because a tab or newline inside one would otherwise be taken for a
// separator of the oracle's output. Two digits make one byte, so "612b31" gives "a+1"; an odd last
// digit is dropped.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string to_hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index before the digit table;
  // byte 0xC3 gives "c3".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// EXPR_ORACLE_SEED replaces the fixed seed, to explore beyond the cases CI replays.
int seed_or(int fixed) {
  const char* env = std::getenv("EXPR_ORACLE_SEED");
  // A value that is not a number becomes seed 0, since atoi reports no error. The variable
  // replaces the seed of both tests below.
  return env ? std::atoi(env) : fixed;
}

// Runs the script once for the whole batch and returns an empty vector when the pipe cannot be
// opened or the script fails. Callers must therefore check for an empty result, or a machine
// without python3 would pass with nothing compared.
std::vector<Case> oracle(const std::string& mode, int seed, int count) {
  std::string command = "python3 " FORECAST_SOURCE_DIR "/tests/expr/python_oracle.py " + mode + " " +
                        std::to_string(seed) + " " + std::to_string(count);
  std::vector<Case> cases;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return cases;
  std::string output;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  // Whatever was printed before a failing exit is dropped, so a script that dies halfway does not
  // pass for a smaller batch.
  if (status != 0) return {};
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without its newline still counts; start then moves beyond the end and stops the
    // loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    std::size_t tab = line.find('\t');
    // The line "612b31", tab, "int 4" becomes the text "a+1" with the expected outcome "int 4".
    // Only the first tab separates, and lines without one are skipped.
    if (tab != std::string::npos) cases.push_back({from_hex(line.substr(0, tab)), line.substr(tab + 1)});
    start = end + 1;
  }
  return cases;
}

// Kept in step with BINDINGS in python_oracle.py.
Bindings reference_bindings() {
  Bindings env;
  env.insert_or_assign("a", Value::integer(3));
  env.insert_or_assign("b", Value::integer(-2));
  env.insert_or_assign("c", Value::integer(0));
  env.insert_or_assign("x", Value::real(2.5));
  env.insert_or_assign("y", Value::real(-0.5));
  env.insert_or_assign("z", Value::real(0.0));
  // The shift is done on expr::Int because 2**70 does not fit a 64-bit integer.
  env.insert_or_assign("big", Value::integer(expr::Int(1) << 70));
  env.insert_or_assign("s", Value::text("abc"));
  env.insert_or_assign("e", Value::text(""));
  env.insert_or_assign("n", Value::none());
  env.insert_or_assign("T", Value::boolean(true));
  env.insert_or_assign("F", Value::boolean(false));
  return env;
}

// "refused <Kind>" from "Node type '<Kind>' is not allowed. (whitelist it manually)".
std::string refused_kind(const expr::ValidationException& ex) {
  std::string message = ex.what();
  const std::string prefix = "Node type '";
  std::size_t end = message.find('\'', prefix.size());
  std::string kind = message.substr(prefix.size(), end - prefix.size());
  // The message is rebuilt around the extracted kind, so a change in the wording fails here even
  // when the kind is right.
  EXPECT_EQ(message, prefix + kind + "' is not allowed. (whitelist it manually)");
  return "refused " + kind;
}

// The type goes in front of the value because 1, 1.0 and True compare equal in the language and
// would otherwise hide a wrong result type. An exception outside the three caught here escapes and
// fails the test.
std::string value_outcome(const std::string& text, const Bindings& env) {
  try {
    expr::Expr e(text, expr::engine_eval_model());
    Value v = e.eval(env);
    if (v.is_bool()) return v.as_bool() ? "bool True" : "bool False";
    if (v.is_int()) return "int " + v.as_int().str();
    if (v.is_real()) return "float " + v.repr();
    if (v.is_text()) return "str " + to_hex(v.as_text());
    if (v.is_none()) return "none";
    return "other " + v.type_name();
  } catch (const expr::CompilationException&) {
    return "parse_error";
  } catch (const expr::ValidationException& ex) {
    return refused_kind(ex);
  } catch (const expr::ExecutionException& ex) {
    return "err " + ex.exc.kind();
  }
}

bool same_outcome(const std::string& expected, const std::string& actual) {
  if (expected == actual) return true;
  // A complex result has no counterpart here; the evaluator refuses to produce one.
  if (expected == "complex") return actual == "err ValueError";
  // Floats are compared as numbers, so a different spelling of the same double is no mismatch; 6
  // is the length of "float ".
  if (expected.rfind("float ", 0) == 0 && actual.rfind("float ", 0) == 0) {
    double x = std::strtod(expected.c_str() + 6, nullptr);
    double y = std::strtod(actual.c_str() + 6, nullptr);
    if (std::isnan(x) && std::isnan(y)) return true;
    // The sign is checked separately because 0.0 == -0.0 holds, yet the two are different results.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return false;
}

TEST(ExprDifferential, ValuesMatchPython) {
  std::vector<Case> cases = oracle("values", seed_or(20261217), 4000);
  ASSERT_FALSE(cases.empty()) << "python3 oracle did not run";
  Bindings env = reference_bindings();
  int mismatches = 0;
  for (const Case& c : cases) {
    std::string actual = value_outcome(c.text, env);
    if (!same_outcome(c.expected, actual)) {
      ADD_FAILURE() << "text " << expr::quote_text(c.text) << "\n  python3: " << c.expected
                    << "\n  ours:    " << actual;
      // Reporting stops after the 21st mismatch, to keep one broken rule from flooding the log.
      if (++mismatches > 20) break;
    }
  }
}

TEST(ExprDifferential, RefusalsMatchPythonTree) {
  std::vector<Case> cases = oracle("refusals", seed_or(7), 4000);
  ASSERT_FALSE(cases.empty()) << "python3 oracle did not run";
  int mismatches = 0;
  for (const Case& c : cases) {
    std::string actual;
    try {
      // Construction alone decides the outcome here; nothing is evaluated, so no bindings are
      // needed and plain string equality is enough.
      expr::Expr e(c.text, expr::engine_eval_model());
      actual = "accepted";
    } catch (const expr::CompilationException&) {
      actual = "parse_error";
    } catch (const expr::ValidationException& ex) {
      actual = refused_kind(ex);
    }
    if (actual != c.expected) {
      ADD_FAILURE() << "text " << expr::quote_text(c.text) << "\n  python3: " << c.expected
                    << "\n  ours:    " << actual;
      if (++mismatches > 20) break;
    }
  }
}

}  // namespace
