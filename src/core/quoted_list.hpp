#pragma once
// Names and values as messages show them, the way the definition's own language writes texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// "['a', 'b']"; "[]" for no names. Each name is shown as quoted_value shows it.
std::string quoted_list(const std::vector<std::string>& names);

// The most characters of an input's value that a message shows.
inline constexpr std::size_t kShownValueCharacters = 60;

// A value from the input as a message shows it, so that every message stays one readable line
// whatever the input holds: a value of at most kShownValueCharacters characters (UTF-8) whole,
// a longer one cut to its first kShownValueCharacters characters followed by "..." and, after
// the value, how long it was; line breaks, tabs and other control characters shown escaped
// (\n, \r, \t, \x01). clipped_value gives the bare text ("abc", "abc... (10485760 characters)"),
// quoted_value the same in single quotes ("'abc'", "'abc...' (10485760 characters)").
std::string clipped_value(std::string_view text);
std::string quoted_value(std::string_view text);

}  // namespace core
