#pragma once
// The demographic groups every model quantity is split by: one size and one name per group,
// and one square contact matrix per contact layer. The class reads no files; it checks what
// it is given, keeps it, and derives totals from the current fields on every read.
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/param_value.hpp"

namespace population {

// Rows of a matrix as nested lists, as a JSON file gives them; rows may be ragged.
using NestedRows = std::vector<std::vector<double>>;

class Population {
 public:
  // The name reserved for the sum over all layers, which the epidemic model adds per date.
  static constexpr const char* kOverallLayer = "overall";

  std::string name = "population";
  // Layer name -> square matrix; entry (i, j) is the mean number of contacts one member of
  // group i has with members of group j. Insertion order is the layer order.
  core::OrderedMap<std::string, core::Array2D> contact_matrices;
  // Size of every group; empty until add_population.
  std::vector<double> Nk;
  // Name of every group, same order as Nk. Groups added without names are called "0", "1", ...
  std::vector<std::string> Nk_names;
  // True when the sizes were given as whole numbers: the text form then writes them without
  // a decimal point (100000), otherwise in the real-number form (100000.0).
  bool Nk_whole = false;

  explicit Population(std::string name = "population");

  // Stores the matrix under `layer_name`, replacing an existing layer in place.
  // Throws InvalidValueError for the layer "overall" or a matrix that is not 2-D and square
  // (a number, a series, a rectangular array, ragged rows). Nothing is stored on failure.
  void add_contact_matrix(const core::Array2D& contact_matrix, const std::string& layer_name = "all");
  void add_contact_matrix(const NestedRows& contact_matrix, const std::string& layer_name = "all");
  void add_contact_matrix(const core::ParamValue& contact_matrix, const std::string& layer_name = "all");

  // Replaces sizes and names. Names default to "0" ... "n-1". Throws InvalidValueError
  // "Nk must be a 1-dimensional array." when `Nk` is a number or a 2-D array, and
  // "Nk and Nk_names must have the same length." on a length mismatch; nothing changes then.
  // `whole_numbers` says the sizes were given as whole numbers (see Nk_whole).
  void add_population(std::vector<double> Nk, std::optional<std::vector<std::string>> Nk_names = std::nullopt,
                      bool whole_numbers = false);
  void add_population(const core::ParamValue& Nk, std::optional<std::vector<std::string>> Nk_names = std::nullopt,
                      bool whole_numbers = false);

  // Derived values, computed from the current fields.
  double total_population() const;
  std::size_t num_groups() const { return Nk.size(); }
  std::vector<std::string> layers() const { return contact_matrices.keys(); }
  // Per layer: sum over i, j of C[i][j] * Nk[i]. Throws InvalidValueError naming the layer
  // when its matrix size differs from the number of groups.
  core::OrderedMap<std::string, double> total_contacts() const;
  // Per layer: total_contacts / total_population (IEEE division: a zero total gives inf or nan).
  core::OrderedMap<std::string, double> mean_contacts() const;

  // Runs the three checks in order and throws InvalidValueError at the first failure.
  void validate() const;

  // The multi-line summary; every line ends with '\n'.
  std::string to_string() const;

  void _validate_population_data() const;
  void _validate_contact_matrices() const;
  void _validate_demographic_names() const;
};

std::ostream& operator<<(std::ostream& out, const Population& population);

}  // namespace population
