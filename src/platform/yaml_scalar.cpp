// YAML 1.1 resolution of plain scalars, by the rules of the YAML 1.1 type repository.
#include "platform/yaml_reader.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/errors.hpp"

namespace platform {

namespace {

using core::TreeValue;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

std::string place(const std::string& where, int line) {
  return line > 0 ? where + ": line " + std::to_string(line) : where;
}

// std::strtod and parse_whole do not understand underscores, so text passes through here before
// either reads it: "1_000" becomes "1000". Underscores alone become an empty string, which
// resolve_int has to check for.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Splits a leading sign off; returns the sign (+1 or -1).
int take_sign(std::string_view& s) {
  // Moves the caller's view past one sign. A missing sign and '+' both give +1, so a caller that
  // must tell them apart has to compare lengths.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    return sign;
  }
  return 1;
}

// An empty view passes, so callers that need at least one character test for it themselves. The
// empty fraction in "1:30." is accepted this way.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// ":[0-5]?[0-9]" groups, at least one, covering all of `s`.
bool is_sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    // The limit of 5 applies to the first of two digits: ":5" and ":59" pass, while ":60" and
    // ":123" do not.
    if (n == 0 || n > 2 || (n == 2 && s[0] > '5')) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Decimal digits with underscores, then the sexagesimal groups, split at the first ':'.
bool is_sexagesimal(std::string_view body) {
  std::size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view head = body.substr(0, colon);
  return head[0] >= '1' && head[0] <= '9' && all_of(head, is_digit_or_underscore) &&
         is_sexagesimal_tail(body.substr(colon));
}

// Works from left to right in base 60, multiplying the running value before adding each part:
// "190:20:30" goes 190, 11420, 685230. The last part may carry a fraction, so integers and floats
// share this function.
double sexagesimal_value(const std::string& digits) {
  double value = 0.0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = digits.find(':', start);
    std::string part = digits.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    value = value * 60.0 + std::strtod(part.c_str(), nullptr);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return value;
}

// 128-bit integers, so that 64-bit overflow can be seen; __extension__ keeps -Wpedantic quiet about them
__extension__ typedef unsigned __int128 Unsigned128;
__extension__ typedef __int128 Signed128;

// Whole number from digits in `base`, or nothing on overflow of 64 bits.
std::optional<std::int64_t> parse_whole(const std::string& digits, int base, int sign) {
  Unsigned128 value = 0;
  // This is 2^63, one more than the largest int64, because a negative number may have that
  // magnitude. Stopping as soon as value passes it also keeps the next multiplication well inside
  // 128 bits, however many digits follow.
  const Unsigned128 limit = static_cast<Unsigned128>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (char c : digits) {
    int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * base + d;
    if (value > limit) return std::nullopt;
  }
  // 9223372036854775808 fits only with a minus sign. The negation below happens in 128 bits
  // because that magnitude has no positive int64 form.
  if (sign > 0 && value == limit) return std::nullopt;
  return sign > 0 ? static_cast<std::int64_t>(value) : static_cast<std::int64_t>(-static_cast<Signed128>(value));
}

// Fallback for magnitudes that parse_whole refuses. The digits are read the same way but gathered
// in a double, so a large number loses precision instead of failing.
double whole_as_double(const std::string& digits, int base, int sign) {
  double value = 0.0;
  for (char c : digits) {
    int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * base + d;
  }
  return sign * value;
}

// Returning nothing means the text is not an integer, and the caller goes on to the next kind. The
// 0b and 0x prefixes are tested before the leading-zero octal form, which would reject their
// letter and leave them as text.
std::optional<TreeValue> resolve_int(const std::string& text, const std::string& where, int line) {
  std::string_view s = text;
  int sign = take_sign(s);
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits;
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'b') {
    digits = s.substr(2);
    if (digits.empty() || !all_of(digits, [](char c) { return c == '0' || c == '1' || c == '_'; })) return std::nullopt;
    base = 2;
  } else if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
    digits = s.substr(2);
    if (digits.empty() ||
        !all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '_'; })) {
      return std::nullopt;
    }
    base = 16;
  } else if (s == "0") {
    return TreeValue(std::int64_t{0});
  } else if (s[0] == '0') {
    // The leading zero selects base 8: "010" is 8, while "08" fails the digit test and ends up as
    // text.
    digits = s.substr(1);
    if (!all_of(digits, [](char c) { return (c >= '0' && c <= '7') || c == '_'; })) return std::nullopt;
    base = 8;
  } else if (s[0] >= '1' && s[0] <= '9' && all_of(s, is_digit_or_underscore)) {
    digits = s;
  } else if (is_sexagesimal(s)) {
    double v = sign * sexagesimal_value(without_underscores(s));
    // The parts are whole numbers, so the cast drops no fraction. The bound lies below 2^63 (about
    // 9.22e18) because converting a double beyond the int64 range is undefined; larger values stay
    // doubles.
    if (std::fabs(v) < 9.0e18) return TreeValue(static_cast<std::int64_t>(v));
    return TreeValue(v);
  } else {
    return std::nullopt;
  }
  std::string clean = without_underscores(digits);
  // Only underscores followed the prefix. "0_" counts as zero, but "0b_" and "0x_" have the form
  // of an integer without any digit, so they raise an error instead of becoming text. Decimal text
  // starts with 1 to 9 and is never empty here.
  if (clean.empty()) {
    if (base == 8) return TreeValue(std::int64_t{0});
    throw core::InvalidValueError(place(where, line) + ": invalid integer '" + text + "'");
  }
  if (auto v = parse_whole(clean, base, sign)) return TreeValue(*v);
  return TreeValue(whole_as_double(clean, base, sign));
}

bool is_exponent(std::string_view s) {
  // "[eE][-+][0-9]+" or nothing
  if (s.empty()) return true;
  // The exponent's sign is mandatory: "1.5e+3" is 1500, while "1.5e3" stays text. The length test
  // guarantees a digit, which all_of alone would not.
  return s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '+' || s[1] == '-') && all_of(s.substr(2), is_digit);
}

bool is_yaml11_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view unsigned_part = s;
  // take_sign gives +1 for '+' as well as for no sign, so the shortened length is what reveals a
  // '+'. The call has to come first because it does the shortening.
  bool had_sign = take_sign(unsigned_part) < 0 || unsigned_part.size() != s.size();
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  if (unsigned_part.empty()) return false;
  if (unsigned_part[0] == '.') {
    // ".[0-9_]+" with an optional exponent, and no sign allowed before the point.
    if (had_sign) return false;
    std::string_view rest = unsigned_part.substr(1);
    std::size_t n = 0;
    while (n < rest.size() && is_digit_or_underscore(rest[n])) ++n;
    return n > 0 && is_exponent(rest.substr(n));
  }
  if (!is_digit(unsigned_part[0])) return false;
  std::size_t dot = unsigned_part.find('.');
  // Without a point it is no float, even with an exponent: "1e+3" leaves here, is refused by
  // resolve_int too, and stays text.
  if (dot == std::string_view::npos) return false;
  std::string_view head = unsigned_part.substr(0, dot);
  std::string_view tail = unsigned_part.substr(dot + 1);
  if (all_of(head, is_digit_or_underscore)) {
    std::size_t n = 0;
    while (n < tail.size() && is_digit_or_underscore(tail[n])) ++n;
    return is_exponent(tail.substr(n));
  }
  // Sexagesimal with a fractional part: 190:20:30.15
  std::size_t colon = head.find(':');
  return colon != std::string_view::npos && colon > 0 && all_of(head.substr(0, colon), is_digit_or_underscore) &&
         is_sexagesimal_tail(head.substr(colon)) && all_of(tail, is_digit_or_underscore);
}

TreeValue float_value(const std::string& text, const std::string& where, int line) {
  std::string clean = without_underscores(text);
  for (char& c : clean) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view s = clean;
  int sign = take_sign(s);
  if (s == ".inf") return TreeValue(sign * std::numeric_limits<double>::infinity());
  if (s == ".nan") return TreeValue(std::numeric_limits<double>::quiet_NaN());
  std::string body(s);
  if (body.find(':') != std::string::npos) return TreeValue(sign * sexagesimal_value(body));
  // "._" gets this far because is_yaml11_float counts underscores as digits; once they are
  // removed, no digit is left to convert.
  if (body == ".") throw core::InvalidValueError(place(where, line) + ": invalid float '" + text + "'");
  return TreeValue(sign * std::strtod(body.c_str(), nullptr));
}

// Reads `count` digits (between min and max of them) at `pos`.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits, int& out) {
  std::size_t n = 0;
  int value = 0;
  while (pos + n < s.size() && n < max_digits && is_digit(s[pos + n])) {
    value = value * 10 + (s[pos + n] - '0');
    ++n;
  }
  // On failure neither pos nor out has changed. The callers' cap of at most four digits keeps
  // value within int.
  if (n < min_digits) return false;
  pos += n;
  out = value;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Moves pos through the text piece by piece, and a mismatch in form returns nothing so that the
// scalar can stay text. A bare date gives a day, a date with a time gives a date-time; a time
// without a zone is taken as it stands.
std::optional<TreeValue> resolve_timestamp(const std::string& text, const std::string& where, int line) {
  using namespace std::chrono;
  std::string_view s = text;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0;
  bool short_form = s.size() == 10;
  if (!read_number(s, pos, 4, 4, y) || !expect(s, pos, '-') || !read_number(s, pos, short_form ? 2 : 1, 2, mo) ||
      !expect(s, pos, '-') || !read_number(s, pos, short_form ? 2 : 1, 2, d)) {
    return std::nullopt;
  }
  const bool date_only = pos == s.size();
  // A bare date needs all ten characters: "2001-12-14" is a date but "2001-1-4" is text, although
  // one-digit months and days are accepted when a time follows.
  if (date_only && !(pos == 10 && s[4] == '-' && s[7] == '-')) return std::nullopt;
  int hh = 0, mi = 0, ss = 0;
  std::int64_t micros = 0;
  std::int64_t offset_minutes = 0;
  if (!date_only) {
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't')) {
      ++pos;
    } else {
      std::size_t blanks = 0;
      while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos, ++blanks;
      if (blanks == 0) return std::nullopt;
    }
    if (!read_number(s, pos, 1, 2, hh) || !expect(s, pos, ':') || !read_number(s, pos, 2, 2, mi) ||
        !expect(s, pos, ':') || !read_number(s, pos, 2, 2, ss)) {
      return std::nullopt;
    }
    if (expect(s, pos, '.')) {
      // The first fraction digit is worth 100000 microseconds, so ".25" gives 200000 + 50000.
      // After six digits scale is 0, and further digits are consumed but cut off, not rounded.
      std::int64_t scale = 100000;
      while (pos < s.size() && is_digit(s[pos])) {
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
    }
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int zone_sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int zh = 0, zm = 0;
        if (!read_number(s, pos, 1, 2, zh)) return std::nullopt;
        // Zone minutes are optional, but a colon must be followed by two digits. "+5" gives 300
        // minutes and "-03:30" gives -210.
        if (expect(s, pos, ':') && !read_number(s, pos, 2, 2, zm)) return std::nullopt;
        offset_minutes = zone_sign * (zh * 60 + zm);
      } else {
        return std::nullopt;
      }
    } else if (s.back() == ' ' || s.back() == '\t') {
      return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The form has matched completely by now, so a bad value is an error and not text: "2001-02-30"
  // throws, and so does a seconds field of 60.
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 59) {
    throw core::InvalidValueError(place(where, line) + ": impossible date '" + text + "'");
  }
  if (date_only) return TreeValue(sys_days(ymd));
  // Subtracting the offset turns local time into UTC: 21:59:43 at -05:00 becomes 02:59:43 on the
  // next day.
  core::DateTime t = core::to_datetime(sys_days(ymd)) + hours{hh} + minutes{mi} + seconds{ss} + core::Micros{micros} -
                     minutes{offset_minutes};
  return TreeValue(t);
}

}  // namespace

TreeValue resolve_plain_scalar(const std::string& text, const std::string& where, int line) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return TreeValue();
  static const char* const kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const kFalse[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (text == t) return TreeValue(true);
  }
  for (const char* f : kFalse) {
    if (text == f) return TreeValue(false);
  }
  if (is_yaml11_float(text)) return float_value(text, where, line);
  if (auto v = resolve_int(text, where, line)) return *v;
  // A timestamp begins with a four-digit year, so other text skips the attempt.
  if (!text.empty() && is_digit(text[0])) {
    if (auto v = resolve_timestamp(text, where, line)) return *v;
  }
  return TreeValue(text);
}

}  // namespace platform
