#pragma once
// Splits an expression text into tokens, with the reference language's lexical rules for the
// accepted subset: no leading blank, line breaks only inside brackets, comments and trailing
// blanks ignored, decimal numbers, quoted texts with escapes.
#include <string>
#include <string_view>
#include <vector>

#include "expr/value.hpp"

namespace expr {

enum class TokenType { Name, Number, String, FString, Op, Newline, End };

struct Token {
  TokenType type;
  std::string text;  // the name, operator or literal as written
  Value value;       // Number and String: the literal's value
  int line = 1;
  int column = 0;
};

// Throws CompilationException naming `filename` and the line.
std::vector<Token> tokenize(std::string_view text, const std::string& filename);

// "<message> (<filename>, line <n>)" as a CompilationException whose failure kind is `kind`.
[[noreturn]] void syntax_error(const std::string& message, const std::string& filename, int line,
                               const char* kind = "SyntaxError");

}  // namespace expr
