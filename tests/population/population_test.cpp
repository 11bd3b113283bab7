/*
 * Checks the Population class by itself, with small hand-made matrices and no files. The tests
 * build a population through add_population and add_contact_matrix, then read it back through its
 * fields, its derived totals, validate() and its text form. Refused input must leave the object as
 * it was, and the order of checks and layers is part of what is tested. Many tests are tables of
 * cases that each start from a new population, so a change made by one can't reach the next.
 */
#include "population/population.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "core/errors.hpp"

namespace {

using population::Population;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One message covers every wrong shape, whichever overload the matrix came through.
const char* const kNotSquare = "Contact matrix must be a 2-dimensional square array.";
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Takes n rows and works out the column count from the number of values, so six values with n = 2
// make a 2x3 matrix. Values are listed row by row; n must not be zero and should divide their
// number evenly.
core::Array2D matrix(std::size_t n, std::vector<double> values) {
  core::Array2D m(n, values.size() / n);
  m.data = std::move(values);
  return m;
}

TEST(Population, StartsEmptyWithTheDefaultName) {
  const Population p;
  EXPECT_EQ(p.name, "population");
  EXPECT_TRUE(p.contact_matrices.empty());
  EXPECT_TRUE(p.Nk.empty());
  EXPECT_TRUE(p.Nk_names.empty());
  EXPECT_EQ(p.num_groups(), 0u);
  EXPECT_EQ(p.total_population(), 0.0);
}

// Covers the three input forms: a ready array, nested rows and a ParamValue whose shape is known
// only at run time. The reserved-name cases use valid 1x1 matrices, so the name alone is the
// reason for refusal.
TEST(Population, RefusesReservedLayerAndNonSquareMatricesWithoutStoringThem) {
  const std::string reserved =
      "\"overall\" is a reserved layer name used for total contacts. Please use a different name for this layer.";
  struct Case {
    const char* what;
    std::function<void(Population&)> add;
    std::string message;
  };
  const Case cases[] = {
      {"overall, valid matrix", [](Population& p) { p.add_contact_matrix(matrix(1, {1.0}), "overall"); }, reserved},
      {"overall, nested rows", [](Population& p) { p.add_contact_matrix(population::NestedRows{{1.0}}, "overall"); },
       reserved},
      {"2x3 array",
       [](Population& p) {
         p.add_contact_matrix(matrix(2, {1, 2, 3, 4, 5, 6}), "home");
       },
       kNotSquare},
      {"one-dimensional list",
       [](Population& p) {
         p.add_contact_matrix(core::ParamValue(core::Series{1, 2}), "home");
       },
       kNotSquare},
      {"a number", [](Population& p) { p.add_contact_matrix(core::ParamValue(2.0), "home"); }, kNotSquare},
      {"ragged rows",
       [](Population& p) {
         // The second row is shorter than the first, so the rows can't form a rectangle; this gets
         // the same error as a rectangular but non-square input.
         p.add_contact_matrix(population::NestedRows{{1, 2}, {3}}, "home");
       },
       kNotSquare},
      {"2x3 nested rows",
       [](Population& p) {
         p.add_contact_matrix(population::NestedRows{{1, 2, 3}, {4, 5, 6}});
       },
       kNotSquare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Population p;
    // This layer is there before the refused call, so the check afterwards catches both a bad
    // layer being stored and an existing one being lost.
    p.add_contact_matrix(matrix(1, {7.0}), "kept");
    EXPECT_THAT([&] { c.add(p); }, ThrowsMessage<core::InvalidValueError>(StrEq(c.message)));
    EXPECT_EQ(p.layers(), std::vector<std::string>{"kept"});
  }
}

// Adding "school" a second time swaps its matrix but keeps it first, so layer order follows first
// insertion. The last call gives no name and lands under "all".
TEST(Population, ReplacingALayerKeepsItsPlace) {
  Population p;
  p.add_contact_matrix(matrix(1, {1.0}), "school");
  p.add_contact_matrix(population::NestedRows{{2.0}}, "home");
  p.add_contact_matrix(core::ParamValue(matrix(1, {3.0})), "school");
  p.add_contact_matrix(matrix(1, {4.0}));
  EXPECT_EQ(p.layers(), (std::vector<std::string>{"school", "home", "all"}));
  EXPECT_EQ(p.contact_matrices.at("school"), matrix(1, {3.0}));
}

TEST(Population, AddPopulationNamesGroupsAndRefusesBadShapesWithoutChangingAnything) {
  Population p;
  // Without names, groups are labelled by their index as text, starting at "0".
  p.add_population({10, 20, 30});
  EXPECT_EQ(p.Nk_names, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(p.num_groups(), 3u);

  EXPECT_THAT(
      [&] {
        p.add_population({10, 20}, std::vector<std::string>{"a"});
      },
      ThrowsMessage<core::InvalidValueError>(StrEq("Nk and Nk_names must have the same length.")));
  EXPECT_THAT([&] { p.add_population(core::ParamValue(5.0)); },
              ThrowsMessage<core::InvalidValueError>(StrEq("Nk must be a 1-dimensional array.")));
  EXPECT_THAT(
      [&] {
        p.add_population(core::ParamValue(matrix(1, {1, 2})));
      },
      ThrowsMessage<core::InvalidValueError>(StrEq("Nk must be a 1-dimensional array.")));
  // After three refused calls both fields still hold the first population, so the checks must come
  // before any assignment.
  EXPECT_EQ(p.Nk, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(p.Nk_names, (std::vector<std::string>{"0", "1", "2"}));

  // A valid call replaces sizes and names together, even when the number of groups changes from
  // three to two.
  p.add_population(core::ParamValue(core::Series{5, 6}), std::vector<std::string>{"young", "old"});
  EXPECT_EQ(p.Nk, (std::vector<double>{5, 6}));
  EXPECT_EQ(p.Nk_names, (std::vector<std::string>{"young", "old"}));
}

TEST(Population, DerivedTotals) {
  Population p;
  p.add_population({10, 20});
  p.add_contact_matrix(matrix(2, {1, 2, 3, 4}), "home");
  p.add_contact_matrix(matrix(2, {0, 1, 0, 0}), "work");
  EXPECT_EQ(p.total_population(), 30.0);
  // Each row's sum is weighted by the size of that row's group: 10 * (1 + 2) + 20 * (3 + 4) = 170.
  // The lopsided "work" matrix pins down the direction: its one contact sits in row 0, giving 10 *
  // 1 = 10, where weighting by column would give 20.
  EXPECT_EQ(p.total_contacts().at("home"), 170.0);
  EXPECT_EQ(p.total_contacts().at("work"), 10.0);
  // The mean divides by the total population, 10 + 20 = 30, not by the number of groups.
  EXPECT_DOUBLE_EQ(p.mean_contacts().at("home"), 170.0 / 30.0);
  EXPECT_EQ(p.mean_contacts().keys(), (std::vector<std::string>{"home", "work"}));

  // the totals follow the fields as they are now
  p.add_population({1, 1});
  EXPECT_EQ(p.total_contacts().at("home"), 10.0);

  // The sizes are accepted although the layers have two rows; the mismatch is reported only when
  // the totals need both together.
  p.add_population({1, 1, 1});
  EXPECT_THAT([&] { p.total_contacts(); }, ThrowsMessage<core::InvalidValueError>(StrEq(
                                               "Contact matrix 'home' has 2 rows, but the population has 3 groups")));
}

// The order shown is: sizes present, as many names as sizes, no negative size, all sizes finite,
// then each layer in turn, and duplicate names last. Several cases break two rules at once, so the
// message tells which check ran first.
TEST(Population, ValidateReportsTheFirstFailingCheckInOrder) {
  struct Case {
    const char* what;
    std::function<void(Population&)> change;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](Population&) {}, nullptr},
      {"no sizes", [](Population& p) { p.add_population(std::vector<double>{}); }, "No population data has been added"},
      {"names out of step", [](Population& p) { p.Nk_names.pop_back(); },
       "Mismatch between population sizes (3) and names (2)"},
      {"negative size", [](Population& p) { p.Nk[1] = -1; }, "Population sizes cannot be negative"},
      {"minus infinity is negative first", [](Population& p) { p.Nk[2] = -kInf; },
       "Population sizes cannot be negative"},
      {"nan size", [](Population& p) { p.Nk[0] = kNan; }, "Population sizes must be finite"},
      {"infinite size", [](Population& p) { p.Nk[0] = kInf; }, "Population sizes must be finite"},
      {"negative before non-finite in one layer",
       [](Population& p) {
         // The NaN comes before the -1 in the data, yet the negative value is reported: the whole
         // layer is searched for negatives before its finiteness is tested. A NaN is not less than
         // zero, so it doesn't trigger the first check.
         p.contact_matrices.at("work").data = {kNan, 0, 0, -1};
       },
       "Contact matrix 'work' contains negative values"},
      {"earlier layer first",
       [](Population& p) {
         // Here the non-finite value wins, because "home" was added first and gets both of its
         // checks before "work" is looked at.
         p.contact_matrices.at("home").data[0] = kInf;
         p.contact_matrices.at("work").data[0] = -1;
       },
       "Contact matrix 'home' contains non-finite values"},
      {"sizes before matrices",
       [](Population& p) {
         p.Nk[0] = -1;
         p.contact_matrices.at("home").data[0] = -1;
       },
       "Population sizes cannot be negative"},
      {"duplicate names",
       [](Population& p) {
         p.Nk_names = {"a", "b", "a"};
       },
       "Duplicate demographic group names found"},
      {"matrices before names",
       [](Population& p) {
         p.Nk_names = {"a", "a", "b"};
         p.contact_matrices.at("work").data[3] = kNan;
       },
       "Contact matrix 'work' contains non-finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Population p("x");
    // The shared starting point has three groups beside 2x2 layers and still counts as valid, so
    // validate() doesn't compare matrix size with the number of groups; total_contacts() does.
    p.add_population({1, 2, 3});
    p.add_contact_matrix(matrix(2, {1, 2, 3, 4}), "home");
    p.add_contact_matrix(matrix(2, {1, 2, 3, 4}), "work");
    c.change(p);
    if (c.message) {
      EXPECT_THAT([&] { p.validate(); }, ThrowsMessage<core::InvalidValueError>(StrEq(c.message)));
    } else {
      EXPECT_NO_THROW(p.validate());
    }
  }
}

TEST(Population, TextForm) {
  EXPECT_EQ(Population().to_string(),
            "Population(name='population')\n"
            "Demographic groups: 0 groups\n"
            "Population data not available\n"
            "Contact matrices: 0 layers\n"
            "No contact matrices available\n");

  // the epidemic model's default population, sizes given as whole numbers
  Population model_default;
  model_default.add_contact_matrix(matrix(1, {1.0}));
  // The last argument marks the sizes as whole numbers, which changes only how they are printed
  // here: "100000" instead of "100000.0".
  model_default.add_population({100000}, std::nullopt, true);
  EXPECT_EQ(model_default.to_string(),
            "Population(name='population')\n"
            "Demographic groups: 1 groups\n"
            "Population distribution:\n"
            "  - 0: 100000 individuals\n"
            "Contact matrices: 1 layers\n"
            "Available layers:\n"
            "  - all\n");

  Population real("Somewhere");
  // Without that flag sizes print as floating-point values: a whole one keeps ".0", and a very
  // large one switches to exponent form, 1e+20.
  real.add_population({100000, 2.5, 1e20}, std::vector<std::string>{"0-4", "5-19", "65+"});
  real.add_contact_matrix(matrix(1, {1.0}), "home");
  real.add_contact_matrix(matrix(1, {1.0}), "work");
  std::ostringstream out;
  // Goes through the stream operator, which must give the same layout as to_string().
  out << real;
  EXPECT_EQ(out.str(),
            "Population(name='Somewhere')\n"
            "Demographic groups: 3 groups\n"
            "Population distribution:\n"
            "  - 0-4: 100000.0 individuals\n"
            "  - 5-19: 2.5 individuals\n"
            "  - 65+: 1e+20 individuals\n"
            "Contact matrices: 2 layers\n"
            "Available layers:\n"
            "  - home\n"
            "  - work\n");
}

}  // namespace
