#pragma once
// The evaluator's own failures. They stand apart from the system's five error kinds: a rate
// expression that does not parse, is refused by the whitelist or fails while evaluating raises one
// of these, and the engine lets it through unchanged.
#include <exception>
#include <stdexcept>
#include <string>

namespace expr {

class EvalException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A node of the syntax tree that the whitelist refuses.
class ValidationException : public EvalException {
 public:
  using EvalException::EvalException;
};

// The failure underneath a CompilationException or ExecutionException. `kind` names the class of
// the failure the way the reference language does ("SyntaxError", "ZeroDivisionError",
// "NameError", "TypeError", "IndexError", "OverflowError", "ValueError"), which lets tests compare
// failures with a reference implementation and lets a person see at a glance what went wrong.
class EvalError : public std::runtime_error {
 public:
  EvalError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The text is not exactly one expression (or cannot be compiled). `exc` holds the parse failure.
class CompilationException : public EvalException {
 public:
  explicit CompilationException(const EvalError& cause) : EvalException(cause.what()), exc(cause) {}
  EvalError exc;
};

// Evaluation failed. `exc` holds the underlying failure; the message is its message.
class ExecutionException : public EvalException {
 public:
  explicit ExecutionException(const EvalError& cause) : EvalException(cause.what()), exc(cause) {}
  EvalError exc;
};

}  // namespace expr
