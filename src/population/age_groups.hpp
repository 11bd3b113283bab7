#pragma once
// Regrouping ages: age-group mappings, the built-in tables, and the aggregation of an age
// distribution and of a contact matrix to coarser groups.
#include <cstddef>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/table.hpp"

namespace population {

// New group name -> the old group names it gathers; the key order is the new groups' order.
using AgeGroupMapping = core::OrderedMap<std::string, std::vector<std::string>>;
// Group name -> position (row of an age table, or position among the new groups).
using GroupIndex = core::OrderedMap<std::string, std::size_t>;
// Old position -> new position.
using PositionMap = core::OrderedMap<std::size_t, std::size_t>;

// The built-in tables (fresh copies on every call).
AgeGroupMapping demographic_grouping_vosk();          // 16 five-year groups over single years "0".."84+"
AgeGroupMapping contacts_age_group_mapping_vosk();    // 5 groups over the 16 five-year groups
AgeGroupMapping contacts_age_group_mapping_teldan();  // 5 groups over single years "0".."84+"

// One row per new group, in mapping order: `value` is the sum of the values of the rows of
// `data` whose `group_name` the group lists (0 when none match). `data` needs the columns
// group_name (text) and value (numbers, or text that reads as numbers); MissingKeyError otherwise.
core::Table aggregate_demographic(const core::Table& data, const AgeGroupMapping& grouping);

// For each new group in mapping order, each of its old groups maps to the new group's
// position; an old group listed twice ends at the later group. MissingKeyError for a name
// missing from either index.
PositionMap map_age_groups_to_idx(const AgeGroupMapping& age_group_mapping, const GroupIndex& old_age_groups_idx,
                                  const GroupIndex& new_age_group_idx);

// Result (a, b) = sum over old i in a, j in b of N_i * C(i, j), divided by M_a.
// The result has max(largest mapped position + 1, number of new groups) rows, so a new group
// that gathers no old group still has its (zero) row; a new group of size zero gets a zero
// row instead of 0/0. MissingKeyError when an old row or column position is not mapped;
// InvalidValueError when the matrix is not square or the sizes do not match it.
core::Array2D aggregate_matrix(const core::Array2D& initial_matrix, const std::vector<double>& old_population,
                               const std::vector<double>& new_population, const AgeGroupMapping& age_group_mapping,
                               const GroupIndex& old_age_groups_idx, const GroupIndex& new_age_group_idx);

}  // namespace population
