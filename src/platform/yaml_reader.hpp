#pragma once
// Reads one YAML document into plain data (core::TreeValue). Scalars are resolved by the
// YAML 1.1 rules from their plain text: null forms, true/false/yes/no/on/off, integers
// (decimal, 0x, 0b, leading-zero octal, sexagesimal), decimals with a point, .inf/.nan, dates
// and date-times. A quoted or block scalar stays text. Tags never build program objects: the
// standard tags only choose among the plain kinds, and any other tag is refused.
//
// The reader keeps hostile documents bounded: alias expansion ("billion laughs") and cycles
// through aliases stop at a node budget, and nesting stops at a depth limit, each with a clear
// InvalidValueError instead of exhausting memory or the stack.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/tree.hpp"

namespace platform {

struct YamlLimits {
  std::size_t max_nodes = 200'000;         // values produced, aliases counted once per use
  std::size_t max_text_bytes = 16u << 20;  // characters of scalars and keys produced, likewise
  int max_depth = 100;                     // nested maps and lists
};

// Parses `text`; `where` names the source in every error ("<where>: line L, column C: ...").
// An empty document (nothing but comments or white space) gives null. Throws
// core::InvalidValueError for a syntax error, more than one document, an unknown tag, a
// mapping key that is not a scalar, an impossible date, or a limit exceeded.
core::TreeValue read_yaml_text(std::string_view text, const std::string& where, const YamlLimits& limits = {});

// Reads the file at `path`; core::FileNotFoundError "File <path> not found" when it is missing.
core::TreeValue read_yaml_file(const std::string& path, const YamlLimits& limits = {});

// The YAML 1.1 resolution of one plain scalar's text (exposed for tests). `where` and `line`
// name the place for the error of an impossible date.
core::TreeValue resolve_plain_scalar(const std::string& text, const std::string& where = "YAML", int line = 0);

}  // namespace platform
