#pragma once
// The definition tree: the plain data a YAML or JSON document holds (maps with text keys in
// insertion order, lists, text, whole numbers, decimals, booleans, dates, date-times, null).
// Values are owned by value, so copying a tree is a deep copy and no two trees share a node.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "core/ordered_map.hpp"

namespace core {

class TreeValue;
using TreeMap = OrderedMap<std::string, TreeValue>;
using TreeList = std::vector<TreeValue>;

struct TreeNull {
  friend bool operator==(TreeNull, TreeNull) { return true; }
};

// A calendar date written without a time of day (YAML "2024-10-05").
struct TreeDate {
  Date value;
  friend bool operator==(const TreeDate& a, const TreeDate& b) { return a.value == b.value; }
};

class TreeValue {
 public:
  using Storage =
      std::variant<TreeNull, bool, std::int64_t, double, std::string, TreeDate, DateTime, TreeList, TreeMap>;

  TreeValue() = default;
  TreeValue(TreeNull) {}
  TreeValue(bool b) : v_(b) {}
  TreeValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  TreeValue(std::int64_t i) : v_(i) {}
  TreeValue(double d) : v_(d) {}
  TreeValue(const char* s) : v_(std::string(s)) {}
  TreeValue(std::string s) : v_(std::move(s)) {}
  TreeValue(TreeDate d) : v_(d) {}
  TreeValue(Date d) : v_(TreeDate{d}) {}
  TreeValue(DateTime t) : v_(t) {}
  TreeValue(TreeList l) : v_(std::move(l)) {}
  TreeValue(TreeMap m) : v_(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<TreeNull>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_int() || is_float(); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_date() const { return std::holds_alternative<TreeDate>(v_); }
  bool is_datetime() const { return std::holds_alternative<DateTime>(v_); }
  bool is_list() const { return std::holds_alternative<TreeList>(v_); }
  bool is_map() const { return std::holds_alternative<TreeMap>(v_); }

  // Unchecked access; callers test the kind first (std::get throws on a mismatch).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  Date as_date() const { return std::get<TreeDate>(v_).value; }
  DateTime as_datetime() const { return std::get<DateTime>(v_); }
  const TreeList& as_list() const { return std::get<TreeList>(v_); }
  TreeList& as_list() { return std::get<TreeList>(v_); }
  const TreeMap& as_map() const { return std::get<TreeMap>(v_); }
  TreeMap& as_map() { return std::get<TreeMap>(v_); }

  // A number as a double (booleans count as 0 and 1); nothing for any other kind.
  std::optional<double> number() const;

  // The name of the value's kind for messages: "null", "boolean", "integer", "float", "text",
  // "date", "date-time", "list", "map".
  const char* kind_name() const;

  // The value as text the way a label or message prints it: 5, 0.5, True, 2024-10-05, None.
  std::string to_text() const;

  // Line (1-based) of the value in the document it came from; 0 when unknown.
  int line() const { return line_; }
  void set_line(int line) { line_ = line; }

  const Storage& storage() const { return v_; }

  // Equal content; the source line does not count.
  friend bool operator==(const TreeValue& a, const TreeValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
  int line_ = 0;
};

// Look-up along a key path. A value that is not a map on the way, a missing key or a null
// entry gives `fallback`; otherwise a copy of the value reached (false, 0 and empty values
// are returned as they are).
TreeValue deep_get(const TreeValue& tree, std::initializer_list<std::string> keys, TreeValue fallback = TreeValue());
TreeValue deep_get(const TreeValue& tree, const std::vector<std::string>& keys, TreeValue fallback = TreeValue());

// Builds a map from key/value pairs in order (a test and fixture convenience).
TreeValue make_tree_map(std::initializer_list<std::pair<std::string, TreeValue>> items);

}  // namespace core
