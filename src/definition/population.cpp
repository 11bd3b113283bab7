// Where the population comes from: a JSON file in the run folder, or a location of the
// population data store. A file's contact matrices are checked against its groups here.
#include <filesystem>

#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "definition/parser.hpp"
#include "definition/population_file.hpp"
#include "platform/json_reader.hpp"
#include "population/data_store.hpp"

namespace definition {

namespace {

// Tests that the key is present and leaves its value to the caller. The reference points into
// `object`, which has to outlive it.
const core::TreeValue& json_key(const core::TreeValue& object, const std::string& key, const std::string& where) {
  const core::TreeValue* entry = object.is_map() ? object.as_map().get(key) : nullptr;
  if (entry == nullptr) throw core::MissingKeyError(where + ": missing key '" + key + "'");
  return *entry;
}

double json_number(const core::TreeValue& value, const std::string& where) {
  if (value.is_number()) return *value.number();
  throw core::InvalidValueError(where + " must be a number, not " + value.kind_name() + " " +
                                core::clipped_value(value.to_text()));
}

// The sizes as a parameter value (a number, a series or an array), so the population itself
// refuses anything that is not one-dimensional.
core::ParamValue json_sizes(const core::TreeValue& sizes, const std::string& where, bool& whole_numbers) {
  // Starts true and is and-ed with each number, so one fraction settles it: 1000 and 2000 keep it
  // true, while 1000 and 2000.5 make it false for good. An empty list leaves it true.
  whole_numbers = true;
  auto note = [&](const core::TreeValue& v) {
    whole_numbers = whole_numbers && v.is_int();
    // The number is returned as a double, which loses whether it was written as an integer; the
    // flag above carries that on.
    return json_number(v, where);
  };
  if (!sizes.is_list()) return note(sizes);
  const core::TreeList& items = sizes.as_list();
  // The first item decides the shape. In a list that starts with a number, a nested list further
  // on is refused by json_number.
  if (!items.empty() && items.front().is_list()) {
    const std::size_t cols = items.front().as_list().size();
    core::Array2D array(items.size(), cols);
    for (std::size_t r = 0; r < items.size(); ++r) {
      // The array has a fixed width taken from the first row, so [[1, 2], [3]] stops here at the
      // second row instead of indexing past its end.
      if (!items[r].is_list() || items[r].as_list().size() != cols) {
        throw core::InvalidValueError(where + " must be a list of numbers");
      }
      for (std::size_t c = 0; c < cols; ++c) array(r, c) = note(items[r].as_list()[c]);
    }
    return array;
  }
  core::Series series;
  series.reserve(items.size());
  for (const auto& item : items) series.push_back(note(item));
  return series;
}

population::NestedRows json_rows(const core::TreeValue& matrix, const std::string& where) {
  if (!matrix.is_list()) throw core::InvalidValueError(where + " must be a list of rows, not " + matrix.kind_name());
  population::NestedRows rows;
  for (const auto& row : matrix.as_list()) {
    if (!row.is_list()) throw core::InvalidValueError(where + " must be a list of rows of numbers");
    std::vector<double> numbers;
    numbers.reserve(row.as_list().size());
    for (const auto& cell : row.as_list()) numbers.push_back(json_number(cell, where));
    rows.push_back(std::move(numbers));
  }
  return rows;
}

}  // namespace

// Builds a population from one JSON document. A missing key or a value of the wrong kind throws,
// while a contact matrix whose size does not fit goes into `messages` and its layer is left out,
// so that one pass can report several bad layers.
population::Population population_from_json(const core::TreeValue& document, const std::string& file,
                                            std::vector<std::string>& messages) {
  const core::TreeValue& record = json_key(document, "location", file);
  const std::string name = json_key(record, "name", file).to_text();
  population::Population result(name);
  bool whole_numbers = false;
  core::ParamValue sizes =
      json_sizes(json_key(record, "population", file), file + ": location.population", whole_numbers);
  // The sizes go in before the matrices, because the number of groups they give is what each
  // matrix is checked against.
  result.add_population(sizes, std::nullopt, whole_numbers);
  const std::size_t groups = result.num_groups();
  const core::TreeValue& matrices = json_key(record, "contact_matrices", file);
  if (!matrices.is_map()) {
    throw core::InvalidValueError(file + ": location.contact_matrices must be an object of layers");
  }
  for (const auto& [layer, matrix] : matrices.as_map()) {
    const std::string matrix_where = file + ": location.contact_matrices." + layer;
    population::NestedRows rows = json_rows(matrix, matrix_where);
    // This has to come before rows.front() below, which is undefined on an empty vector.
    if (rows.empty()) throw core::IndexError(matrix_where + ": the matrix has no rows");
    const std::size_t r = rows.size();
    const std::size_t k = rows.front().size();
    bool keep = true;
    // The two checks are independent. With 5 groups, a 4 by 4 matrix fails this one, a 5 by 4
    // matrix fails the next, and a 4 by 5 matrix fails both and gives two messages.
    if (r != groups) {
      messages.push_back("Contact matrix for layer " + layer + " has " + std::to_string(r) + " rows and " +
                         std::to_string(k) + " columns, but the population has " + std::to_string(groups) +
                         " elements");
      keep = false;
    }
    if (r != k) {
      messages.push_back("Contact matrix for layer " + layer + " is not a square matrix with " +
                         std::to_string(groups) + " elements");
      keep = false;
    }
    if (keep) result.add_contact_matrix(rows, layer);
  }
  return result;
}

// Sets _population from one of two sources chosen by the location's type. The value is read before
// the type is examined, so a missing value is an error even when the type is invalid.
void SimulationDefinitionParser::parse_population(const std::string& folder_path, const std::string& data_folder_path) {
  const std::vector<std::string> path{"sim_settings", "sim_params", "location"};
  const core::TreeValue location = get(path);
  const TreePlace where = place(path);
  const core::TreeValue& type_value = require_key(location, "type", where);
  const std::string value = scalar_text(require_key(location, "value", where), where.child("value"));
  const std::string type = type_value.to_text();

  if (type_value.is_text() && type == "file") {
    // A relative value is taken from the run folder: "run" and "pop.json" give "run/pop.json". An
    // absolute value replaces the folder, as the path operator defines.
    const std::string file = (std::filesystem::path(folder_path) / value).string();
    // The parser's own message list is passed, so matrix problems land directly among the
    // validation messages.
    _population = population_from_json(platform::read_json_file(file), file, _error_messages);
  } else if (type_value.is_text() && type == "country") {
    _population = population::load_tarvolin_population(value, std::nullopt, data_folder_path);
  } else {
    // Recorded instead of thrown, so later stages can add their messages. _population is not
    // assigned here: set_population then skips its work, while get_contact_matrix throws if it is
    // still empty.
    add_error_message("Invalid population type: " + core::clipped_value(type));
  }
}

void SimulationDefinitionParser::set_population() {
  if (!_model) throw core::RuntimeError("set_population needs the model: create_model has not run");
  // An absent population (an invalid type, already reported) leaves the model's own in place;
  // the run stops at the checkpoint before the model is used.
  if (_population) _model->set_population(*_population);
}

// Adds the layers cell by cell: layers holding 2 and 3 in the same cell give 5 there. A population
// without layers gives the array as it was created.
core::Array2D SimulationDefinitionParser::get_contact_matrix() const {
  if (!_population) throw core::RuntimeError("get_contact_matrix needs a population: parse_population found none");
  const std::size_t groups = _population->num_groups();
  core::Array2D sum(groups, groups);
  for (const auto& [layer, matrix] : _population->contact_matrices) {
    // The sum below walks both arrays by one flat index, so a smaller matrix would be read past
    // its end and one of another shape would add up the wrong cells. The population may also come
    // from the data store, which does not pass through the checks in population_from_json.
    if (matrix.rows != groups || matrix.cols != groups) {
      throw core::InvalidValueError("Contact matrix for layer " + layer + " does not match the " +
                                    std::to_string(groups) + " groups of the population");
    }
    for (std::size_t i = 0; i < sum.size(); ++i) sum.data[i] += matrix.data[i];
  }
  return sum;
}

}  // namespace definition
