/*
 * Regroups age data from fine to coarse groups by means of name mappings. The built-in tables
 * supply such mappings, and their order decides the order of the rows in aggregate_demographic,
 * which sums table values by name. aggregate_matrix works on positions instead: it gets them from
 * map_age_groups_to_idx, weights each matrix row by the size of its old group, sums the cells and
 * divides by the size of the new group. No state is kept between calls, but the two indexes must
 * describe the same positions as the matrix and the population vectors.
 */
#include "population/age_groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/errors.hpp"

namespace population {

namespace {

// The single-year names "first" .. "last", with "84+" appended when the range reaches it.
std::vector<std::string> single_years(int first, int last, bool with_oldest = false) {
  // Both ends are included, so 0 and 4 give five names. "84+" is added whatever last is, so
  // callers that ask for it pass 83 to leave neither a gap nor an overlap.
  std::vector<std::string> names;
  for (int age = first; age <= last; ++age) names.push_back(std::to_string(age));
  if (with_oldest) names.push_back("84+");
  return names;
}

// Marks an old position that has no new group yet; as the largest size_t it cannot be a usable row
// index.
constexpr std::size_t kUnmapped = std::numeric_limits<std::size_t>::max();

}  // namespace

AgeGroupMapping demographic_grouping_vosk() {
  AgeGroupMapping grouping;
  for (int start = 0; start < 75; start += 5) {
    grouping.insert_or_assign(fmt::format("{}-{}", start, start + 4), single_years(start, start + 4));
  }
  // The loop ends with "70-74"; this open group gathers "75" to "83" and "84+".
  grouping.insert_or_assign("75+", single_years(75, 83, true));
  return grouping;
}

AgeGroupMapping contacts_age_group_mapping_vosk() {
  return AgeGroupMapping{
      {"0-4", {"0-4"}},
      {"5-19", {"5-9", "10-14", "15-19"}},
      {"20-49", {"20-24", "25-29", "30-34", "35-39", "40-44", "45-49"}},
      {"50-64", {"50-54", "55-59", "60-64"}},
      {"65+", {"65-69", "70-74", "75+"}},
  };
}

AgeGroupMapping contacts_age_group_mapping_teldan() {
  return AgeGroupMapping{
      {"0-4", single_years(0, 4)},     {"5-19", single_years(5, 19)},       {"20-49", single_years(20, 49)},
      {"50-64", single_years(50, 64)}, {"65+", single_years(65, 83, true)},
  };
}

core::Table aggregate_demographic(const core::Table& data, const AgeGroupMapping& grouping) {
  for (const char* column : {"group_name", "value"}) {
    if (!data.has_column(column)) throw core::MissingKeyError(fmt::format("'{}'", column));
  }
  // The conversion changes the column in place, so it runs on a copy. names and values refer into
  // that copy, which must stay unmodified while they are in use.
  core::Table numeric = data;
  numeric.convert_to_numbers("value", "age distribution");
  const core::TextColumn& names = numeric.texts("group_name");
  const core::NumberColumn& values = numeric.numbers("value");

  core::TextColumn new_names;
  core::NumberColumn new_values;
  for (const auto& [group, members] : grouping) {
    // rows are summed in table order, as a row filter followed by a sum would
    const std::unordered_set<std::string> wanted(members.begin(), members.end());
    double total = 0.0;
    for (std::size_t row = 0; row < names.size(); ++row) {
      // A name listed twice in one group still counts once, since wanted is a set, but a name
      // listed in two groups adds to both totals.
      if (wanted.count(names[row])) total += values[row];
    }
    new_names.push_back(group);
    new_values.push_back(total);
  }
  core::Table result;
  result.set_column("group_name", std::move(new_names));
  result.set_column("value", std::move(new_values));
  return result;
}

PositionMap map_age_groups_to_idx(const AgeGroupMapping& age_group_mapping, const GroupIndex& old_age_groups_idx,
                                  const GroupIndex& new_age_group_idx) {
  PositionMap positions;
  for (const auto& [new_group, old_groups] : age_group_mapping) {
    // Looked up even when the group gathers nothing, so each new group's name has to be in the
    // index.
    const std::size_t target = new_age_group_idx.at(new_group);
    for (const std::string& old_group : old_groups) {
      positions.insert_or_assign(old_age_groups_idx.at(old_group), target);
    }
  }
  return positions;
}

core::Array2D aggregate_matrix(const core::Array2D& initial_matrix, const std::vector<double>& old_population,
                               const std::vector<double>& new_population, const AgeGroupMapping& age_group_mapping,
                               const GroupIndex& old_age_groups_idx, const GroupIndex& new_age_group_idx) {
  const std::size_t n = initial_matrix.rows;
  if (initial_matrix.cols != n || initial_matrix.data.size() != n * n) {
    throw core::InvalidValueError(
        fmt::format("Contact matrix is not square: {} rows, {} columns", initial_matrix.rows, initial_matrix.cols));
  }
  if (old_population.size() != n) {
    throw core::InvalidValueError(
        fmt::format("Contact matrix has {} rows, but there are {} age group sizes", n, old_population.size()));
  }

  const PositionMap positions = map_age_groups_to_idx(age_group_mapping, old_age_groups_idx, new_age_group_idx);
  std::size_t k = new_age_group_idx.size();
  // A mapped position may lie beyond the number of names: with 3 groups and a highest position of
  // 5, k becomes 6.
  for (const auto& entry : positions) k = std::max(k, entry.second + 1);
  if (new_population.size() < k) {
    throw core::InvalidValueError(
        fmt::format("Aggregated matrix has {} groups, but there are {} new group sizes", k, new_population.size()));
  }

  // resolve every old position once; the cell loop then needs no look-ups
  std::vector<std::size_t> target(n, kUnmapped);
  for (const auto& [old_position, new_position] : positions) {
    // Index entries beyond the matrix are ignored, so the old index may cover more groups than the
    // matrix has.
    if (old_position < n) target[old_position] = new_position;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before any summing, because target serves below as both row and column index without
    // further tests.
    if (target[i] == kUnmapped) {
      std::string group = "at position " + std::to_string(i);
      for (const auto& [group_name, position] : old_age_groups_idx) {
        if (position == i) group = "'" + group_name + "'";
      }
      throw core::MissingKeyError(fmt::format("Age group {} is not covered by the age group mapping", group));
    }
  }

  core::Array2D result(k, k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = initial_matrix.row(i);
    double* out = result.row(target[i]);
    // Weighting by the row group's size turns averages per person into totals, which can be added.
    // With sizes 10 and 30 and rows (1, 2) and (3, 4) merged into one group, the sum is 30 + 210 =
    // 240; divided below by a new size of 40, it gives 6.
    for (std::size_t j = 0; j < n; ++j) out[target[j]] += row[j] * old_population[i];
  }
  for (std::size_t a = 0; a < k; ++a) {
    // a group without people has no contacts to average: its row stays zero instead of 0/0
    if (new_population[a] == 0.0) continue;
    double* out = result.row(a);
    for (std::size_t b = 0; b < k; ++b) out[b] /= new_population[a];
  }
  return result;
}

}  // namespace population
