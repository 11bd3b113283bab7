#pragma once
// Reads one JSON document into plain data (core::TreeValue), keeping object keys in file order
// (a repeated key keeps its first place and takes the last value). Whole numbers stay integers,
// numbers with a point or an exponent are decimals. Nesting is bounded, so a hostile file ends
// in a clear error rather than exhausting the stack.
#include <string>
#include <string_view>

#include "core/tree.hpp"

namespace platform {

inline constexpr int kJsonMaxDepth = 100;

// Parses `text`; `where` names the source in every error. Throws core::InvalidValueError for
// text that is not one JSON value (with the parser's line and column) or nesting deeper than
// `max_depth`.
core::TreeValue read_json_text(std::string_view text, const std::string& where, int max_depth = kJsonMaxDepth);

// Reads the file at `path`; core::FileNotFoundError "File <path> not found" when it is missing.
core::TreeValue read_json_file(const std::string& path, int max_depth = kJsonMaxDepth);

}  // namespace platform
