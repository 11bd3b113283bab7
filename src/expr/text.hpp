#pragma once
// UTF-8 helpers for expression texts and text values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace expr {

// Position of the first byte that does not begin a well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_position(std::string_view s);
// Decodes the code point starting at s[i] (well-formed input) and advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
std::vector<std::string> split_code_points(const std::string& s);

}  // namespace expr
