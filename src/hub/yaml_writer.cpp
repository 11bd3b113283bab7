/*
 * Renders a tree as block-style YAML by appending to one string. to_yaml sends a non-empty map or
 * list to write, which calls itself for nested blocks and puts everything else on the line of its
 * key or dash. is_block makes that choice throughout, and whatever it rejects must fit on one
 * line.
 */
#include "hub/yaml_writer.hpp"

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace hub {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Bytes of non-ASCII UTF-8 text are 0x80 and above; as signed chars they would be negative and
  // fall under the c < 0x20 test. Unsigned, they pass through unchanged, while byte 7 becomes
  // \x07.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Keys that read back as text when written plain: a letter or underscore first, then letters,
// digits, underscores, dashes or dots; and none of the words YAML 1.1 reads as booleans or null.
std::string key_text(const std::string& key) {
  static const std::regex plain("[A-Za-z_][A-Za-z0-9_.-]*");
  static const std::regex reserved(
      "(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|"
      "OFF|null|Null|NULL)");
  // Both patterns must match the whole key, so november stays plain although it starts with no,
  // while no and 24 are quoted.
  if (std::regex_match(key, plain) && !std::regex_match(key, reserved)) return key;
  return quoted(key);
}

std::string scalar_text(const core::TreeValue& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.is_int()) return std::to_string(value.as_int());
  if (value.is_float()) {
    const double d = value.as_float();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string text = fmt::format("{}", d);
    // the reader takes a number as a decimal only with a point: 1e-300 is written 1.0e-300
    if (text.find('.') == std::string::npos) {
      // The point goes in front of an exponent, or at the end when there is none: 5 becomes 5.0.
      const auto exponent = text.find_first_of("eE");
      text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
  }
  if (value.is_text()) return quoted(value.as_text());
  if (value.is_date()) return core::format_date(core::to_datetime(value.as_date()));
  if (value.is_datetime()) {
    const std::string text = core::format_datetime(value.as_datetime());
    // At midnight the time is spelled out, since a date alone would read back as a date and not as
    // a datetime.
    return core::is_midnight(value.as_datetime()) ? text + " 00:00:00" : text;
  }
  throw core::RuntimeError("to_yaml: not a scalar");
}

bool is_block(const core::TreeValue& value) {
  return (value.is_map() && !value.as_map().empty()) || (value.is_list() && !value.as_list().empty());
}

// Call this only when is_block is false: a map or list is taken to be empty without a look.
std::string inline_text(const core::TreeValue& value) {
  if (value.is_map()) return "{}";
  if (value.is_list()) return "[]";
  return scalar_text(value);
}

// `value` must be a map or a list, as anything but a map goes straight to as_list(). A nested
// block starts on its own line two spaces deeper: a map holding the list 1, 2 under a gives "a:",
// then "  - 1" and "  - 2".
void write(const core::TreeValue& value, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      out += pad + key_text(key) + ":";
      if (is_block(item)) {
        out += "\n";
        write(item, indent + 2, out);
      } else {
        out += " " + inline_text(item) + "\n";
      }
    }
    return;
  }
  for (const auto& item : value.as_list()) {
    out += pad + "-";
    if (is_block(item)) {
      out += "\n";
      write(item, indent + 2, out);
    } else {
      out += " " + inline_text(item) + "\n";
    }
  }
}

}  // namespace

std::string to_yaml(const core::TreeValue& tree) {
  if (!is_block(tree)) return inline_text(tree) + "\n";
  std::string out;
  write(tree, 0, out);
  return out;
}

}  // namespace hub
