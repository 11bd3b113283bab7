/*
 * Reads single values out of the definition tree as typed results, or throws an error that names
 * the file, line and key path. The caller passes a TreePlace along with each value, extending it
 * with child() as it goes down. The readers share one split: null is a missing key, another kind
 * is an invalid value.
 */
#include "definition/tree_access.hpp"

#include "core/errors.hpp"
#include "core/quoted_list.hpp"

namespace definition {

// At the root the key stands alone; below it "calibration" and "file" give "calibration.file". The
// source is carried along unchanged.
TreePlace TreePlace::child(const std::string& key) const {
  const std::string shown = core::clipped_value(key);
  return {source, path.empty() ? shown : path + "." + shown};
}

// The line comes from the value passed in, and is left out unless positive.
std::string TreePlace::describe(const core::TreeValue& at) const {
  std::string out = source.empty() ? "definition" : source;
  if (at.line() > 0) out += ": line " + std::to_string(at.line());
  return out + ": " + (path.empty() ? std::string("the document") : path);
}

namespace {

[[noreturn]] void missing(const core::TreeValue& at, const TreePlace& place) {
  throw core::MissingKeyError(place.describe(at) + " is missing");
}

// Being noreturn, this can end a function that returns a value. Maps and lists are named by kind
// alone, without their contents.
[[noreturn]] void wrong_kind(const core::TreeValue& at, const TreePlace& place, const char* expected) {
  throw core::InvalidValueError(place.describe(at) + " must be " + expected + ", not " + at.kind_name() +
                                (at.is_map() || at.is_list() ? std::string() : " " + core::quoted_value(at.to_text())));
}

}  // namespace

const core::TreeMap& require_map(const core::TreeValue& value, const TreePlace& place) {
  if (value.is_null()) missing(value, place);
  if (!value.is_map()) wrong_kind(value, place, "a map");
  return value.as_map();
}

// The returned reference points into the tree, so the tree must outlive it. The error describes
// the enclosing map, since an absent entry has no line of its own.
const core::TreeValue& require_key(const core::TreeValue& map_value, const std::string& key, const TreePlace& place) {
  const core::TreeValue* entry = require_map(map_value, place).get(key);
  if (entry == nullptr || entry->is_null()) {
    throw core::MissingKeyError(place.describe(map_value) + " has no key '" + key + "'");
  }
  return *entry;
}

double require_number(const core::TreeValue& value, const TreePlace& place) {
  if (value.is_null()) missing(value, place);
  if (auto number = value.number()) return *number;
  wrong_kind(value, place, "a number");
}

core::DateTime require_datetime(const core::TreeValue& value, const TreePlace& place) {
  if (value.is_null()) missing(value, place);
  if (value.is_date()) return core::to_datetime(value.as_date());
  if (value.is_datetime()) return value.as_datetime();
  // Text that fails to parse falls through to the error below, which quotes it. A time of day is
  // kept.
  if (value.is_text()) {
    if (auto t = core::parse_datetime(value.as_text())) return *t;
  }
  wrong_kind(value, place, "a date (YYYY-MM-DD)");
}

std::string scalar_text(const core::TreeValue& value, const TreePlace& place) {
  if (value.is_null()) missing(value, place);
  if (value.is_map() || value.is_list()) wrong_kind(value, place, "a text");
  return value.to_text();
}

}  // namespace definition
