/*
 * Holds group sizes, group names and contact matrices, and derives totals and a text summary from
 * them. The add methods check the shape of their input and store it once it has passed. They do
 * not compare matrices with sizes, so the two can be added in either order, and total_contacts
 * makes that comparison when it is called. Negative, non-finite or duplicate entries are accepted
 * on adding and are found when validate is called. The fields are public, so the reading methods
 * check lengths again instead of relying on the add methods.
 */
#include "population/population.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace population {

namespace {

const char* const kNotSquare = "Contact matrix must be a 2-dimensional square array.";
const char* const kNotOneDimensional = "Nk must be a 1-dimensional array.";

void check_layer_name(const std::string& layer_name) {
  // Compares the text, since the left side is a std::string. The match is case-sensitive, so
  // "Overall" is accepted.
  if (layer_name == Population::kOverallLayer) {
    throw core::InvalidValueError(
        "\"overall\" is a reserved layer name used for total contacts. Please use a different name for this layer.");
  }
}

// Whole sizes are printed without a decimal point, as long as they are exactly representable
// as integers; anything else keeps the real-number form.
std::string format_size(double value, bool whole) {
  // The limit lies just under 2^53, about 9.007e15, up to which a double holds every whole number
  // exactly. With whole set, 100000 prints as "100000", while 2.5 falls through to format_number.
  if (whole && std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return fmt::format("{:.0f}", value);
  }
  return core::format_number(value);
}

}  // namespace

Population::Population(std::string name_) : name(std::move(name_)) {}

void Population::add_contact_matrix(const core::Array2D& contact_matrix, const std::string& layer_name) {
  check_layer_name(layer_name);
  // The length of data is checked as well as the two dimensions, because total_contacts walks the
  // rows through raw pointers and relies on rows * cols values being there.
  if (contact_matrix.rows != contact_matrix.cols ||
      contact_matrix.data.size() != contact_matrix.rows * contact_matrix.cols) {
    throw core::InvalidValueError(kNotSquare);
  }
  contact_matrices.insert_or_assign(layer_name, contact_matrix);
}

void Population::add_contact_matrix(const NestedRows& contact_matrix, const std::string& layer_name) {
  check_layer_name(layer_name);
  const std::size_t n = contact_matrix.size();
  // Filled as a local and moved into the map after the last row has passed, so a ragged input
  // leaves an existing layer untouched. For {{1, 2}, {3}} n is 2 and the second row, with one
  // value, throws. An empty list gives a 0 by 0 matrix.
  core::Array2D matrix(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (contact_matrix[i].size() != n) throw core::InvalidValueError(kNotSquare);
    for (std::size_t j = 0; j < n; ++j) matrix(i, j) = contact_matrix[i][j];
  }
  contact_matrices.insert_or_assign(layer_name, std::move(matrix));
}

void Population::add_contact_matrix(const core::ParamValue& contact_matrix, const std::string& layer_name) {
  // Checked before the type, so a reserved name is reported first even when the value is not a
  // matrix.
  check_layer_name(layer_name);
  const core::Array2D* matrix = std::get_if<core::Array2D>(&contact_matrix);
  if (!matrix) throw core::InvalidValueError(kNotSquare);
  add_contact_matrix(*matrix, layer_name);
}

void Population::add_population(std::vector<double> sizes, std::optional<std::vector<std::string>> names,
                                bool whole_numbers) {
  std::vector<std::string> group_names;
  if (names) {
    group_names = std::move(*names);
  } else {
    group_names.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) group_names.push_back(std::to_string(i));
  }
  // The three fields are assigned after this check, so a mismatch leaves the old sizes and names
  // in place.
  if (group_names.size() != sizes.size()) throw core::InvalidValueError("Nk and Nk_names must have the same length.");
  Nk = std::move(sizes);
  Nk_names = std::move(group_names);
  Nk_whole = whole_numbers;
}

void Population::add_population(const core::ParamValue& sizes, std::optional<std::vector<std::string>> names,
                                bool whole_numbers) {
  const core::Series* series = std::get_if<core::Series>(&sizes);
  if (!series) throw core::InvalidValueError(kNotOneDimensional);
  add_population(*series, std::move(names), whole_numbers);
}

double Population::total_population() const {
  double total = 0.0;
  for (double n : Nk) total += n;
  return total;
}

core::OrderedMap<std::string, double> Population::total_contacts() const {
  core::OrderedMap<std::string, double> totals;
  for (const auto& [layer, matrix] : contact_matrices) {
    // Needed before Nk[i] is read below: sizes can be replaced after a matrix was added, and a
    // larger matrix would then index past the end of Nk.
    if (matrix.rows != Nk.size()) {
      throw core::InvalidValueError(fmt::format("Contact matrix '{}' has {} rows, but the population has {} groups",
                                                layer, matrix.rows, Nk.size()));
    }
    double total = 0.0;
    for (std::size_t i = 0; i < matrix.rows; ++i) {
      const double* row = matrix.row(i);
      // Weights row i by the size of group i. With Nk = {10, 20} and rows {1, 2} and {3, 4} the
      // total is 3 * 10 + 7 * 20 = 170, and mean_contacts divides that by 30 people to get about
      // 5.67.
      for (std::size_t j = 0; j < matrix.cols; ++j) total += row[j] * Nk[i];
    }
    totals.insert_or_assign(layer, total);
  }
  return totals;
}

core::OrderedMap<std::string, double> Population::mean_contacts() const {
  core::OrderedMap<std::string, double> means = total_contacts();
  const double people = total_population();
  for (auto& entry : means) entry.second /= people;
  return means;
}

void Population::validate() const {
  // Sizes come first, so a population without any sizes is reported as such before its matrices or
  // names are looked at.
  _validate_population_data();
  _validate_contact_matrices();
  _validate_demographic_names();
}

void Population::_validate_population_data() const {
  if (Nk.empty()) throw core::InvalidValueError("No population data has been added");
  if (Nk.size() != Nk_names.size()) {
    throw core::InvalidValueError(
        fmt::format("Mismatch between population sizes ({}) and names ({})", Nk.size(), Nk_names.size()));
  }
  for (double n : Nk) {
    if (n < 0) throw core::InvalidValueError("Population sizes cannot be negative");
  }
  // This second pass catches NaN, for which n < 0 is false, and positive infinity. Negative
  // infinity has already been reported as negative.
  for (double n : Nk) {
    if (!std::isfinite(n)) throw core::InvalidValueError("Population sizes must be finite");
  }
}

void Population::_validate_contact_matrices() const {
  for (const auto& [layer, matrix] : contact_matrices) {
    for (double c : matrix.data) {
      if (c < 0) throw core::InvalidValueError("Contact matrix '" + layer + "' contains negative values");
    }
    for (double c : matrix.data) {
      if (!std::isfinite(c)) throw core::InvalidValueError("Contact matrix '" + layer + "' contains non-finite values");
    }
  }
}

void Population::_validate_demographic_names() const {
  std::unordered_set<std::string> seen;
  for (const std::string& group : Nk_names) {
    if (!seen.insert(group).second) throw core::InvalidValueError("Duplicate demographic group names found");
  }
}

std::string Population::to_string() const {
  std::ostringstream out;
  out << "Population(name='" << name << "')\n";
  out << "Demographic groups: " << Nk.size() << " groups\n";
  if (!Nk.empty() && !Nk_names.empty()) {
    out << "Population distribution:\n";
    // Sizes and names may differ in length when the fields were set directly; stopping at the
    // shorter list keeps both indexes in range, so an inconsistent population can still be
    // printed.
    const std::size_t pairs = std::min(Nk.size(), Nk_names.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      out << "  - " << Nk_names[i] << ": " << format_size(Nk[i], Nk_whole) << " individuals\n";
    }
  } else {
    out << "Population data not available\n";
  }
  out << "Contact matrices: " << contact_matrices.size() << " layers\n";
  if (!contact_matrices.empty()) {
    out << "Available layers:\n";
    for (const auto& entry : contact_matrices) out << "  - " << entry.first << "\n";
  } else {
    out << "No contact matrices available\n";
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Population& population) { return out << population.to_string(); }

}  // namespace population
