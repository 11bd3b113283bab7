#include "definition/assimilation_settings.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/errors.hpp"
#include "definition/tree_access.hpp"

namespace definition {

namespace {

const core::TreeValue* entry(const core::TreeValue& map, const std::string& key) {
  if (!map.is_map()) return nullptr;
  const core::TreeValue* value = map.as_map().get(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// A number in [low, high] (whole when asked); the setting is kept when the key is absent.
template <class T>
void read_number(const core::TreeValue& section, const std::string& key, const TreePlace& place, double low,
                 double high, bool whole, T& setting) {
  const core::TreeValue* value = entry(section, key);
  if (value == nullptr) return;
  const TreePlace at = place.child(key);
  if (value->is_bool()) throw core::InvalidValueError(at.describe(*value) + " must be a number, got a boolean");
  const double number = require_number(*value, at);
  if (!(number >= low && number <= high) || (whole && number != std::floor(number))) {
    throw core::InvalidValueError(fmt::format("{} must be {} in [{}, {}], got {}", at.describe(*value),
                                              whole ? "a whole number" : "a number", low, high, value->to_text()));
  }
  setting = static_cast<T>(number);
}

}  // namespace

std::optional<AssimilationSettings> read_assimilation_settings(const core::TreeValue& root, const std::string& source) {
  const core::TreeValue* top = entry(root, "sim_definition");
  const core::TreeValue* section = top == nullptr ? nullptr : entry(*top, "assimilation");
  if (section == nullptr) return std::nullopt;
  const TreePlace place = TreePlace{source, "sim_definition"}.child("assimilation");
  require_map(*section, place);
  AssimilationSettings settings;
  read_number(*section, "particles", place, 10, 100000, true, settings.particles);
  read_number(*section, "window_weeks", place, 1, 52, true, settings.window_weeks);
  read_number(*section, "dispersion", place, 0.01, 1e6, false, settings.dispersion);
  if (const core::TreeValue* walk = entry(*section, "random_walk")) {
    const TreePlace walk_place = place.child("random_walk");
    require_map(*walk, walk_place);
    read_number(*walk, "step", walk_place, 0.0, 2.0, false, settings.walk_step);
    read_number(*walk, "reversion", walk_place, 0.0, 1.0, false, settings.walk_reversion);
  }
  return settings;
}

}  // namespace definition
