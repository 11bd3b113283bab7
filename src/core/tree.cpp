/*
 * Uses the kind a tree value holds to give its number, kind name or printed form, and walks key
 * paths through nested maps. to_text calls itself on the items of lists and maps. Both deep_get
 * overloads share one walk, which follows pointers and copies only the value it ends on.
 */
#include "core/tree.hpp"

#include "core/number_format.hpp"

namespace core {

std::optional<double> TreeValue::number() const {
  // Whole numbers beyond 2^53 in size can lose their last digits in a double.
  if (is_int()) return static_cast<double>(as_int());
  if (is_float()) return as_float();
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  return std::nullopt;
}

const char* TreeValue::kind_name() const {
  // The cases are positions in TreeValue::Storage: a kind added or moved there must be matched
  // here, or the names shift without a compile error.
  switch (v_.index()) {
    case 0:
      return "null";
    case 1:
      return "boolean";
    case 2:
      return "integer";
    case 3:
      return "float";
    case 4:
      return "text";
    case 5:
      return "date";
    case 6:
      return "date-time";
    case 7:
      return "list";
    default:
      return "map";
  }
}

std::string TreeValue::to_text() const {
  if (is_null()) return "None";
  if (is_bool()) return as_bool() ? "True" : "False";
  if (is_int()) return std::to_string(as_int());
  if (is_float()) return format_number(as_float());
  if (is_text()) return as_text();
  if (is_date()) return format_date(to_datetime(as_date()));
  if (is_datetime()) return format_datetime(as_datetime());
  if (is_list()) {
    std::string out = "[";
    for (const auto& item : as_list()) {
      if (out.size() > 1) out += ", ";
      out += item.to_text();
    }
    return out + "]";
  }
  std::string out = "{";
  for (const auto& [key, item] : as_map()) {
    // Each entry adds at least ": ", so a size above 1 means one is already written.
    if (out.size() > 1) out += ", ";
    out += key + ": " + item.to_text();
  }
  return out + "}";
}

namespace {

template <typename Keys>
TreeValue deep_get_impl(const TreeValue& tree, const Keys& keys, TreeValue fallback) {
  // With no keys the loop never runs and the whole tree is copied, even a null one, not
  // `fallback`.
  const TreeValue* current = &tree;
  for (const auto& key : keys) {
    if (!current->is_map()) return fallback;
    const TreeValue* next = current->as_map().get(key);
    if (next == nullptr || next->is_null()) return fallback;
    current = next;
  }
  return *current;
}

}  // namespace

TreeValue deep_get(const TreeValue& tree, std::initializer_list<std::string> keys, TreeValue fallback) {
  return deep_get_impl(tree, keys, std::move(fallback));
}

TreeValue deep_get(const TreeValue& tree, const std::vector<std::string>& keys, TreeValue fallback) {
  return deep_get_impl(tree, keys, std::move(fallback));
}

TreeValue make_tree_map(std::initializer_list<std::pair<std::string, TreeValue>> items) {
  TreeMap map;
  for (const auto& [key, value] : items) map.insert_or_assign(key, value);
  return TreeValue(std::move(map));
}

}  // namespace core
