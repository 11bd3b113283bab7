/*
 * Turns input values into one-line message text. A single scan escapes, cuts and counts; the
 * public functions then add quotes, dots and the length note to its result.
 */
#include "core/quoted_list.hpp"

#include <fmt/format.h>

namespace core {

namespace {

// UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts characters.
bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Shown {
  std::string text;   // escaped, cut
  std::size_t total;  // characters of the whole value; 0 when it was not cut
};

Shown shown(std::string_view value) {
  Shown out{{}, 0};
  std::size_t characters = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!continues_a_character(c)) {
      // The 1 is only a flag, set at character 61; the scan goes on counting and the real total
      // replaces it after the loop.
      if (++characters > kShownValueCharacters && out.total == 0) out.total = 1;  // cut from here on
    }
    // Also skips the continuation bytes of the first dropped character, so no character is split.
    if (out.total != 0) continue;
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.text += "\\n";
    } else if (c == '\r') {
      out.text += "\\r";
    } else if (c == '\t') {
      out.text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out.text += fmt::format("\\x{:02x}", byte);
    } else {
      out.text += c;
    }
  }
  if (out.total != 0) out.total = characters;
  return out;
}

std::string length_note(const Shown& s) { return s.total == 0 ? "" : fmt::format(" ({} characters)", s.total); }

}  // namespace

std::string clipped_value(std::string_view text) {
  const Shown s = shown(text);
  return s.total == 0 ? s.text : s.text + "..." + length_note(s);
}

std::string quoted_value(std::string_view text) {
  const Shown s = shown(text);
  // The closing quote comes before the length note, which is not part of the value.
  return "'" + s.text + (s.total == 0 ? "'" : "...'" + length_note(s));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_value(names[i]);
  }
  return out + "]";
}

}  // namespace core
