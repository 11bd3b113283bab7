#pragma once
// The locations a hub submission covers: the data store's names with the hub's codes.
#include <string>
#include <vector>

namespace hub {

struct HubLocation {
  std::string name;  // as the data store names it (the run's population)
  std::string code;  // as the hub writes it: "06", "48", "US"
};

// A code as the hub writes it: whole numbers on two digits with their leading zero ("6" -> "06"),
// other codes unchanged.
std::string hub_location_code(const std::string& code);

// The store's locations (locations.csv of `data_store`, its `fips` column giving the codes;
// without one, the names stand for the codes).
std::vector<HubLocation> store_locations(const std::string& data_store);

// The locations `wanted` names (codes or names, case ignored; "all" for every one), in the
// store's order. InvalidValueError naming an unknown one and the store's locations.
std::vector<HubLocation> select_locations(const std::vector<HubLocation>& store,
                                          const std::vector<std::string>& wanted);

// Every `count`-th location starting at the `index`-th (1-based): one task of a job array.
std::vector<HubLocation> shard(const std::vector<HubLocation>& locations, int index, int count);

}  // namespace hub
