/*
 * Tests the merging of fine age groups into coarser ones, for contact matrices and for population
 * tables. A mapping lists the old group names under each new name, and index maps turn names into
 * matrix positions. Contacts are weighted by the size of the old row group and divided by the size
 * of the new one, so the total number of contacts is kept; table values are simply summed. The
 * built-in mappings are checked for gaps, repeats and order.
 */
#include "population/age_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/errors.hpp"
#include "core/random.hpp"

namespace {

using population::AgeGroupMapping;
using population::GroupIndex;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds an n by n matrix from values given row by row. The count must be a perfect square: n is
// the smallest number whose square reaches it, so 9 values give n = 3, while 5 would also give 3
// and leave the data too short.
core::Array2D square(std::vector<double> values) {
  std::size_t n = 0;
  while (n * n < values.size()) ++n;
  core::Array2D m(n, n);
  m.data = std::move(values);
  return m;
}

// A name's place in the list becomes its row and column in the matrix, so the order here must
// match the order of the sizes and values passed along with it.
GroupIndex index_of(const std::vector<std::string>& names) {
  GroupIndex index;
  for (std::size_t i = 0; i < names.size(); ++i) index.insert_or_assign(names[i], i);
  return index;
}

core::Table age_table(const std::vector<std::string>& names, const std::vector<double>& values) {
  core::Table t;
  t.set_column("group_name", core::TextColumn(names));
  t.set_column("value", core::NumberColumn(values));
  return t;
}

TEST(AggregateMatrix, TwoGroupsIntoOne) {
  const AgeGroupMapping mapping{{"all", {"young", "old"}}};
  const core::Array2D result = population::aggregate_matrix(square({1, 2, 3, 4}), {10, 30}, {40}, mapping,
                                                            index_of({"young", "old"}), index_of({"all"}));
  // Row young has 1 + 2 = 3 contacts for 10 people and row old 3 + 4 = 7 for 30. That is 30 + 210
  // = 240 contacts, and 240 / 40 people = 6.
  EXPECT_EQ(result, square({6.0}));
}

TEST(AggregateMatrix, OneOldGroupPerNewGroupLeavesTheMatrixAlone) {
  const core::Array2D c = square({0.3, 1.7, 2.9, 0.1, 5.5, 0.7, 1.1, 2.3, 0.05});
  const std::vector<double> sizes{123, 4567, 89};
  const AgeGroupMapping mapping{{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  const core::Array2D result =
      population::aggregate_matrix(c, sizes, sizes, mapping, index_of({"a", "b", "c"}), index_of({"A", "B", "C"}));
  ASSERT_EQ(result.rows, 3u);
  // Multiplying by a group size and dividing by it again can change the last bits, so the cells
  // are compared as nearly equal doubles.
  for (std::size_t k = 0; k < c.size(); ++k) EXPECT_DOUBLE_EQ(result.data[k], c.data[k]) << k;
}

TEST(AggregateMatrix, KeepsTotalContactsAndSumsWholeBlocks) {
  // five old groups into two: {0, 1, 2} and {3, 4}
  core::Rng rng(7);
  core::Array2D c(5, 5);
  // The fixed seed above gives the same matrix on each run, so a failure can be repeated.
  for (double& v : c.data) v = core::uniform(rng, 0.0, 3.0);
  const std::vector<double> old_sizes{100, 250, 75, 40, 500};
  // The new sizes are the sums of their members: 100 + 250 + 75 = 425 and 40 + 500 = 540. The
  // total would not be kept with other values.
  const std::vector<double> new_sizes{425, 540};
  const AgeGroupMapping mapping{{"low", {"g0", "g1", "g2"}}, {"high", {"g3", "g4"}}};
  const core::Array2D r = population::aggregate_matrix(
      c, old_sizes, new_sizes, mapping, index_of({"g0", "g1", "g2", "g3", "g4"}), index_of({"low", "high"}));
  // A cell is contacts per person of the row group, so it is multiplied by the size of its row,
  // not of its column, to count contacts.
  double old_total = 0, new_total = 0;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) old_total += c(i, j) * old_sizes[i];
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t b = 0; b < 2; ++b) new_total += r(a, b) * new_sizes[a];
  EXPECT_NEAR(new_total, old_total, 1e-9 * old_total);
  // a constant matrix gives, per new column, the constant times the number of old groups in it
  const core::Array2D flat =
      population::aggregate_matrix(core::Array2D(5, 5, 0.5), old_sizes, new_sizes, mapping,
                                   index_of({"g0", "g1", "g2", "g3", "g4"}), index_of({"low", "high"}));
  // Three old columns give 3 * 0.5 = 1.5 and two give 1.0. Both rows are the same because
  // averaging equal rows by people changes nothing.
  EXPECT_EQ(flat, square({1.5, 1.0, 1.5, 1.0}));
}

TEST(AggregateMatrix, EmptyAndUnpeopledNewGroupsGetZeroRows) {
  // "none" gathers no old group and comes last; "ghost" gathers a group of size zero
  const AgeGroupMapping mapping{{"all", {"a", "b"}}, {"ghost", {"c"}}, {"none", {}}};
  const core::Array2D r =
      population::aggregate_matrix(square({1, 1, 1, 1, 1, 1, 1, 1, 1}), {10, 30, 0}, {40, 0, 0}, mapping,
                                   index_of({"a", "b", "c"}), index_of({"all", "ghost", "none"}));
  // The row of "all" is (2 * 10 + 2 * 30) / 40 = 2, then (10 + 30) / 40 = 1 for ghost, and 0 for
  // none, which has no columns to add. The other two rows have zero people and must come out as 0,
  // where a plain 0 / 0 would give NaN.
  EXPECT_EQ(r, square({2, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AggregateMatrix, UnmappedOrMismatchedInputsAreErrors) {
  // The new size of 10 fits group a alone, so the missing b is the one thing wrong with this call.
  const AgeGroupMapping leaves_out_b{{"all", {"a"}}};
  EXPECT_THAT(
      [&] {
        population::aggregate_matrix(square({1, 2, 3, 4}), {10, 30}, {10}, leaves_out_b, index_of({"a", "b"}),
                                     index_of({"all"}));
      },
      ThrowsMessage<core::MissingKeyError>(StrEq("Age group 'b' is not covered by the age group mapping")));
  const AgeGroupMapping both{{"all", {"a", "b"}}};
  EXPECT_THAT(
      [&] {
        population::aggregate_matrix(square({1, 2, 3, 4}), {10}, {10}, both, index_of({"a", "b"}), index_of({"all"}));
      },
      ThrowsMessage<core::InvalidValueError>(StrEq("Contact matrix has 2 rows, but there are 1 age group sizes")));
  // Two rows agree with the two sizes, so the error must come from the shape and not from the size
  // check.
  core::Array2D wide(2, 3, 1.0);
  EXPECT_THAT(
      [&] {
        population::aggregate_matrix(wide, {1, 1}, {2}, both, index_of({"a", "b"}), index_of({"all"}));
      },
      ThrowsMessage<core::InvalidValueError>(StrEq("Contact matrix is not square: 2 rows, 3 columns")));
}

TEST(MapAgeGroupsToIdx, ListsOldPositionsAndTheLaterGroupWins) {
  const AgeGroupMapping mapping{{"X", {"b", "a"}}, {"Y", {"c", "b"}}};
  const population::PositionMap map =
      population::map_age_groups_to_idx(mapping, index_of({"a", "b", "c"}), index_of({"X", "Y"}));
  // Pairs are old position, then new position. Group b is at 1 and gets 0 from X, then 1 from Y,
  // which is later in the mapping; a goes 0 to 0 and c goes 2 to 1.
  EXPECT_EQ(map, (population::PositionMap{{1, 1}, {0, 0}, {2, 1}}));
  EXPECT_THROW(population::map_age_groups_to_idx(AgeGroupMapping{{"X", {"zz"}}}, index_of({"a"}), index_of({"X"})),
               core::MissingKeyError);
}

TEST(AggregateDemographic, SumsListedRowsInMappingOrder) {
  const core::Table data = age_table({"a", "b", "c", "d"}, {1, 20, 300, 4000});
  const AgeGroupMapping mapping{{"cd", {"d", "c"}}, {"nothing", {"zz"}}, {"ab", {"a", "b"}}};
  const core::Table result = population::aggregate_demographic(data, mapping);
  // Rows follow the mapping and not the table: 4000 + 300 = 4300 for cd and 1 + 20 = 21 for ab.
  // The unknown name zz adds nothing and gives 0, whereas map_age_groups_to_idx throws for such a
  // name.
  EXPECT_EQ(result.texts("group_name"), (core::TextColumn{"cd", "nothing", "ab"}));
  EXPECT_EQ(result.numbers("value"), (core::NumberColumn{4300, 0, 21}));

  // a mapping that leaves out an old group gives a smaller total
  const core::Table partial = population::aggregate_demographic(data, AgeGroupMapping{{"abc", {"a", "b", "c"}}});
  EXPECT_EQ(partial.numbers("value"), (core::NumberColumn{321}));

  core::Table no_value;
  no_value.set_column("group_name", core::TextColumn{"a"});
  EXPECT_THROW(population::aggregate_demographic(no_value, mapping), core::MissingKeyError);
}

TEST(BuiltInTables, CoverEveryAgeExactlyOnceInOrder) {
  // The expected labels are 0 to 83 and then the open-ended "84+", 85 in total.
  std::vector<std::string> single_years;
  for (int a = 0; a < 84; ++a) single_years.push_back(std::to_string(a));
  single_years.push_back("84+");

  // Joins the member lists in mapping order, so one comparison with the expected labels finds a
  // missing age, a repeated one and a wrong order.
  auto flattened = [](const AgeGroupMapping& m) {
    std::vector<std::string> all;
    for (const auto& entry : m) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
  };
  const AgeGroupMapping grouping = population::demographic_grouping_vosk();
  EXPECT_EQ(grouping.size(), 16u);
  EXPECT_EQ(grouping.keys().front(), "0-4");
  EXPECT_EQ(grouping.at("70-74"), (std::vector<std::string>{"70", "71", "72", "73", "74"}));
  // Ages 75 to 83 are nine labels, and "84+" is the tenth; in the same way "65+" below has 19 + 1
  // = 20.
  EXPECT_EQ(grouping.at("75+").size(), 10u);
  EXPECT_EQ(flattened(grouping), single_years);
  EXPECT_EQ(flattened(population::contacts_age_group_mapping_teldan()), single_years);
  EXPECT_EQ(population::contacts_age_group_mapping_teldan().at("65+").size(), 20u);
  // This mapping groups the 16 names made by the demographic grouping, not single years, so the
  // two have to agree on those names and their order.
  EXPECT_EQ(flattened(population::contacts_age_group_mapping_vosk()), grouping.keys());

  const std::vector<std::string> five{"0-4", "5-19", "20-49", "50-64", "65+"};
  EXPECT_EQ(population::contacts_age_group_mapping_vosk().keys(), five);
  EXPECT_EQ(population::contacts_age_group_mapping_teldan().keys(), five);
}

}  // namespace
