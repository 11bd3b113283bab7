#pragma once
// Lexer and parser of the expression syntax. Accepts exactly one expression; recognises the
// refused constructs (calls, attributes, slices, displays, lambdas, ...) far enough to name them.
#include <string>
#include <string_view>

#include "expr/ast.hpp"

namespace expr {

// Longest accepted text, in bytes.
inline constexpr std::size_t kMaxTextLength = 100000;
// Deepest accepted syntax tree (nodes from root to leaf); deeper texts are refused, not recursed.
inline constexpr int kMaxTreeDepth = 500;
// Deepest accepted bracket or prefix-operator nesting while parsing.
inline constexpr int kMaxNesting = 200;

// Parses `text` into a tree rooted at an Expression node. Throws CompilationException whose
// message names `filename` and the line, for instance "invalid syntax (<usercode>, line 1)".
NodePtr parse(std::string_view text, const std::string& filename = "<usercode>");

}  // namespace expr
