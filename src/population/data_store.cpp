/*
 * Builds a Population for a named location from the CSV files under one base, local or remote. The
 * loader settles the location and the contact source first, so a wrong name stops it before the
 * age and matrix files are read. It then reads the age distribution, regroups it by the mapping,
 * and reduces each layer's matrix to those same groups. Two groupings meet here: the old groups,
 * which the matrix files must match row for row, and the new ones, the mapping's keys, in which
 * the result is held. Nothing is kept between calls, so each helper that needs locations.csv reads
 * it again.
 */
#include "population/data_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "population/store_io.hpp"

namespace population {

namespace {

const char* const kLocationsFile = "locations.csv";

std::string remote_base(const RemoteStore& remote) {
  return remote.base_address.empty() ? std::string(kDefaultRemoteBase) : remote.base_address;
}

bool is_vosk_source(const std::string& source) { return source == "vosk_2017" || source == "vosk_2021"; }

// A cell holding a whole number as written in the file (no point, no exponent).
bool is_integer_text(const std::string& cell) {
  // Blanks around the number are ignored: for " -12 " start ends up on the 1 and end on the 2, so
  // the cell counts as whole. "12.0" fails at the point, and a lone "+" moves start past end.
  std::size_t start = cell.find_first_not_of(" \t");
  std::size_t end = cell.find_last_not_of(" \t");
  if (start == std::string::npos) return false;
  if (cell[start] == '+' || cell[start] == '-') ++start;
  if (start > end) return false;
  for (std::size_t i = start; i <= end; ++i) {
    if (cell[i] < '0' || cell[i] > '9') return false;
  }
  return true;
}

struct AgeTable {
  core::Table table;  // group_name as text, value as numbers
  bool whole = true;  // every value was written as a whole number
};

AgeTable read_age_distribution(const std::string& base, const std::string& population_name, const RemoteStore& remote) {
  const std::string relative = "data/" + population_name + "/demographic/age_distribution.csv";
  const std::string location = store_file_location(base, relative);
  AgeTable age{read_store_table(base, relative, remote, {"group_name", "value"}), true};
  // Must run before the conversion below, while the cells are still text, because 12 and 12.0 are
  // the same number afterwards. A single cell with a decimal point makes whole false for the
  // entire table.
  for (const std::string& cell : age.table.texts("value")) age.whole = age.whole && is_integer_text(cell);
  age.table.convert_to_numbers("value", location);
  // a repeated group would be counted twice in the sums
  const core::TextColumn& names = age.table.texts("group_name");
  std::unordered_set<std::string> seen;
  for (std::size_t row = 0; row < names.size(); ++row) {
    if (!seen.insert(names[row]).second) {
      throw core::InvalidValueError(
          fmt::format("{}: group '{}' appears more than once (row {})", location, names[row], row + 1));
    }
  }
  const core::NumberColumn& values = age.table.numbers("value");
  for (std::size_t row = 0; row < values.size(); ++row) {
    // An empty cell shows up as NaN after the conversion and would turn any sum it enters into
    // NaN, so the load stops here and names the row, counted from 1.
    if (std::isnan(values[row])) {
      throw core::InvalidValueError(fmt::format("{}: column 'value', row {} is empty", location, row + 1));
    }
  }
  return age;
}

// Maps each name to its place in the list, so {"a", "b"} gives a = 0 and b = 1. A repeated name
// would keep its last position.
GroupIndex positions_of(const std::vector<std::string>& names) {
  GroupIndex index;
  for (std::size_t i = 0; i < names.size(); ++i) index.insert_or_assign(names[i], i);
  return index;
}

}  // namespace

std::vector<std::string> default_contact_layers() { return {"school", "work", "home", "community"}; }

std::vector<std::string> default_supported_contacts_sources() { return {"vosk_2017", "vosk_2021", "teldan_2021"}; }

core::Table get_available_locations(const std::optional<std::string>& path_to_data, const RemoteStore& remote) {
  return read_store_table(path_to_data.value_or(remote_base(remote)), kLocationsFile, remote, {});
}

void validate_population_name(const std::string& population_name, const std::string& path_to_data,
                              const RemoteStore& remote) {
  const core::Table locations = read_store_table(path_to_data, kLocationsFile, remote, {"location"});
  const core::TextColumn& names = locations.texts("location");
  // The match is exact, so a difference in case or a stray blank makes the location unknown.
  if (std::find(names.begin(), names.end(), population_name) == names.end()) {
    throw core::InvalidValueError(
        fmt::format("Location {} not found in the list of supported locations. See {}/locations.csv", population_name,
                    path_to_data));
  }
}

std::string get_primary_contacts_source(const std::string& population_name, const std::string& path_to_data,
                                        const RemoteStore& remote) {
  const core::Table locations =
      read_store_table(path_to_data, kLocationsFile, remote, {"location", "primary_contact_source"});
  const core::TextColumn& names = locations.texts("location");
  const core::TextColumn& sources = locations.texts("primary_contact_source");
  for (std::size_t row = 0; row < names.size(); ++row) {
    // The first matching row wins, and its cell is returned as written. Whether the source is
    // supported is left to validate_contacts_source.
    if (names[row] == population_name) return sources[row];
  }
  throw core::InvalidValueError(fmt::format("Population name {} not found in {}.", core::quoted_value(population_name),
                                            store_file_location(path_to_data, kLocationsFile)));
}

void validate_contacts_source(const std::string& contacts_source,
                              const std::vector<std::string>& supported_contacts_sources) {
  if (std::find(supported_contacts_sources.begin(), supported_contacts_sources.end(), contacts_source) ==
      supported_contacts_sources.end()) {
    throw core::InvalidValueError(
        fmt::format("Source {} not found in the list of supported sources. Supported sources are {}", contacts_source,
                    core::quoted_list(supported_contacts_sources)));
  }
}

// Checks one direction: each old group named in the mapping must exist. An old group that no entry
// names is not reported here, and an entry with an empty list passes.
void validate_age_group_mapping(const AgeGroupMapping& age_group_mapping,
                                const std::vector<std::string>& allowed_values) {
  const std::unordered_set<std::string> allowed(allowed_values.begin(), allowed_values.end());
  for (const auto& entry : age_group_mapping) {
    for (const std::string& old_group : entry.second) {
      if (!allowed.count(old_group)) {
        throw core::InvalidValueError("Age group mapping values must be in " + core::quoted_list(allowed_values));
      }
    }
  }
}

Population load_tarvolin_population(const std::string& population_name,
                                    const std::optional<std::string>& contacts_source,
                                    const std::optional<std::string>& path_to_data,
                                    const std::optional<std::vector<std::string>>& layers,
                                    const std::optional<AgeGroupMapping>& age_group_mapping,
                                    const std::optional<std::vector<std::string>>& supported_contacts_sources,
                                    const RemoteStore& remote) {
  Population result(population_name);
  const std::string base = path_to_data.value_or(remote_base(remote));

  validate_population_name(population_name, base, remote);
  // A source given by the caller replaces the look-up, which saves the second read of
  // locations.csv. Either way the source goes through the check below, so a location's own primary
  // source can be refused too.
  const std::string source =
      contacts_source ? *contacts_source : get_primary_contacts_source(population_name, base, remote);
  validate_contacts_source(source, supported_contacts_sources.value_or(default_supported_contacts_sources()));

  AgeTable age = read_age_distribution(base, population_name, remote);
  // Moves out just the table; age.whole stays readable and is used when the sizes are stored.
  core::Table old_table = std::move(age.table);
  // Has to come before the sizes are used: for the vosk sources the matrices are checked and
  // weighted against these regrouped sizes, not against the rows of the age file.
  if (is_vosk_source(source)) old_table = aggregate_demographic(old_table, demographic_grouping_vosk());

  // A mapping from the caller wins over the default for the source. With a vosk source its values
  // must be the group names that result from the regrouping above, since validation runs against
  // old_table.
  const AgeGroupMapping mapping = age_group_mapping        ? *age_group_mapping
                                  : is_vosk_source(source) ? contacts_age_group_mapping_vosk()
                                                           : contacts_age_group_mapping_teldan();
  // Refers into old_table, as old_sizes does below, so old_table must not be reassigned from here
  // on.
  const std::vector<std::string>& old_names = old_table.texts("group_name");
  validate_age_group_mapping(mapping, old_names);

  const core::Table new_table = aggregate_demographic(old_table, mapping);
  const std::vector<double>& old_sizes = old_table.numbers("value");
  const std::vector<double>& new_sizes = new_table.numbers("value");
  result.add_population(new_sizes, new_table.texts("group_name"), age.whole);

  // Both indexes must follow the order of the size vectors: old_index that of old_sizes, and
  // new_index, built from the mapping's keys, that of new_sizes. Otherwise matrix entries would be
  // weighted with another group's size.
  const GroupIndex old_index = positions_of(old_names);
  const GroupIndex new_index = positions_of(mapping.keys());
  for (const std::string& layer : layers.value_or(default_contact_layers())) {
    const std::string relative =
        "data/" + population_name + "/contact_matrices/" + source + "/contacts_matrix_" + layer + ".csv";
    const std::string location = store_file_location(base, relative);
    const core::Array2D matrix = parse_contact_matrix_csv(read_store_file(base, relative, remote), location);
    // The parser has already refused matrices that are not square, so comparing the rows covers
    // the columns as well. A 3 by 3 matrix for 4 age groups stops here.
    if (matrix.rows != old_sizes.size()) {
      throw core::InvalidValueError(
          fmt::format("{}: the contact matrix has {} rows, but the age distribution has {} groups", location,
                      matrix.rows, old_sizes.size()));
    }
    core::Array2D aggregated;
    // The error from the aggregation is raised again with the location in front, because
    // aggregate_matrix is not told which file the matrix came from.
    try {
      aggregated = aggregate_matrix(matrix, old_sizes, new_sizes, mapping, old_index, new_index);
    } catch (const core::MissingKeyError& e) {
      throw core::MissingKeyError(location + ": " + e.what());
    }
    // A layer listed twice replaces its first copy, and the reserved name "overall" is refused
    // here.
    result.add_contact_matrix(aggregated, layer);
  }
  return result;
}

}  // namespace population
