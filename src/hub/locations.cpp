/*
 * Turns the data store's table of locations into name and code pairs and picks from them the ones
 * a call works on. Codes from the store and codes typed by a user go through the same padding, so
 * "6" and "06" meet. Selection and sharding keep the store's order, which lets separate calls
 * agree on their shares without talking to each other.
 */
#include "hub/locations.hpp"

#include <algorithm>
#include <cctype>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "core/table.hpp"
#include "population/data_store.hpp"

namespace hub {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool names(const HubLocation& location, const std::string& wanted) {
  return lower(location.name) == lower(wanted) || location.code == hub_location_code(wanted);
}

}  // namespace

// The empty test is needed because all_of is true for an empty text, which would otherwise become
// "00".
std::string hub_location_code(const std::string& code) {
  const bool digits =
      !code.empty() && std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); });
  if (digits && code.size() < 2) return std::string(2 - code.size(), '0') + code;
  return code;
}

std::vector<HubLocation> store_locations(const std::string& data_store) {
  const core::Table table = population::get_available_locations(data_store);
  const auto& names = table.texts("location");
  std::vector<HubLocation> out;
  for (std::size_t r = 0; r < names.size(); ++r) {
    // A blank code falls back to the name, just as a missing column does.
    const std::string code = table.has_column("fips") ? table.texts("fips")[r] : names[r];
    out.push_back({names[r], hub_location_code(code.empty() ? names[r] : code)});
  }
  return out;
}

std::vector<HubLocation> select_locations(const std::vector<HubLocation>& store,
                                          const std::vector<std::string>& wanted) {
  // "all" counts only as the sole entry; beside others it is looked up like any location name.
  if (wanted.size() == 1 && lower(wanted.front()) == "all") return store;
  std::vector<HubLocation> out;
  for (const auto& want : wanted) {
    const auto it = std::find_if(store.begin(), store.end(), [&](const HubLocation& l) { return names(l, want); });
    if (it == store.end()) {
      std::string known;
      for (const auto& l : store) known += (known.empty() ? "" : ", ") + l.name + " (" + l.code + ")";
      throw core::InvalidValueError("location " + core::quoted_value(want) + " is not in the data store; it has " +
                                    known);
    }
    // The same location may be asked for twice, say as "California" and "6"; it is kept once, so
    // that it is not run twice.
    if (std::none_of(out.begin(), out.end(), [&](const HubLocation& l) { return l.name == it->name; })) {
      out.push_back(*it);
    }
  }
  // the store's order, so that every call and every shard agree on it
  std::vector<HubLocation> ordered;
  for (const auto& l : store) {
    if (std::any_of(out.begin(), out.end(), [&](const HubLocation& o) { return o.name == l.name; })) {
      ordered.push_back(l);
    }
  }
  return ordered;
}

// With seven locations and count 3, index 1 takes positions 0, 3 and 6, index 2 takes 1 and 4, and
// index 3 takes 2 and 5. The count must be above zero for the loop to advance; run_hub calls this
// only then.
std::vector<HubLocation> shard(const std::vector<HubLocation>& locations, int index, int count) {
  std::vector<HubLocation> out;
  for (std::size_t i = static_cast<std::size_t>(index - 1); i < locations.size();
       i += static_cast<std::size_t>(count)) {
    out.push_back(locations[i]);
  }
  return out;
}

}  // namespace hub
