/*
 * Provides independent helpers that prepare a run's input and gather its output. Date texts are
 * validated, percentages become whole counts, and the series of many runs are stacked into one
 * array per name. No call affects a later one, apart from generate_unique_string advancing the
 * process-wide generator.
 */
#include "model/model_utils.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "core/errors.hpp"
#include "core/random.hpp"

namespace model {

core::Date str_to_date(const std::string& date_str) {
  static const std::regex pattern(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  std::smatch match;
  if (std::regex_match(date_str, match, pattern)) {
    const std::chrono::year_month_day date{std::chrono::year(std::stoi(match[1].str())),
                                           std::chrono::month(static_cast<unsigned>(std::stoi(match[2].str()))),
                                           std::chrono::day(static_cast<unsigned>(std::stoi(match[3].str())))};
    // The pattern alone lets 2021-02-29 through; ok() rejects it, and it falls to the same error
    // as unreadable text.
    if (date.ok()) return core::Date(date);
  }
  throw core::InvalidValueError(fmt::format("time data '{}' does not match format '%Y-%m-%d'", date_str));
}

std::string generate_unique_string(std::size_t length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(length, ' ');
  // 52 counts the letters only; the array's 53rd element is the terminating zero.
  for (char& c : text) c = kLetters[core::uniform_index(core::process_rng(), 52)];
  return text;
}

long compute_days(const DateLike& start_date, const DateLike& end_date) {
  const core::DateTime start = to_datetime(start_date);
  const core::DateTime end = to_datetime(end_date);
  // Without this, an end 12 hours before the start would truncate to 0 days and count as 1.
  if (end < start) return 0;
  // From 2020-01-01 to 2020-01-03 is 2 whole days, plus 1 for the start itself: 3.
  return static_cast<long>((end - start).count() / core::kMicrosPerDay) + 1;
}

core::Array2D convert_to_2Darray(const std::vector<double>& lst) {
  core::Array2D array(1, lst.size());
  array.data = lst;
  return array;
}

core::OrderedMap<std::string, core::Array2D> combine_simulation_outputs(
    const std::vector<SeriesMap>& simulation_outputs_list) {
  core::OrderedMap<std::string, std::vector<const std::vector<double>*>> collected;
  for (const SeriesMap& output : simulation_outputs_list) {
    // Pointers into the caller's list avoid copying each series here. A run lacking a name adds no
    // row, so row r need not belong to run r.
    for (const auto& [name, series] : output) collected[name].push_back(&series);
  }
  core::OrderedMap<std::string, core::Array2D> combined;
  for (const auto& [name, rows] : collected) {
    const std::size_t length = rows.front()->size();
    core::Array2D stacked(rows.size(), length);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r]->size() != length) {
        throw core::InvalidValueError(
            fmt::format("The series '{}' of the simulation outputs differ in length ({} and {}) and cannot be stacked",
                        name, length, rows[r]->size()));
      }
      std::copy(rows[r]->begin(), rows[r]->end(), stacked.row(r));
    }
    combined.insert_or_assign(name, std::move(stacked));
  }
  return combined;
}

InitialConditions get_initial_conditions_dict(const std::vector<double>& Nk,
                                              const core::OrderedMap<std::string, double>& perc_dict) {
  InitialConditions conditions;
  for (const auto& [compartment, percentage] : perc_dict) {
    std::vector<double> counts(Nk.size());
    // A percentage of 0.5 with 1050 people gives 5.25, kept as 5.
    for (std::size_t g = 0; g < Nk.size(); ++g) counts[g] = std::trunc(Nk[g] * percentage / 100.0);
    conditions.insert_or_assign(compartment, std::move(counts));
  }
  return conditions;
}

}  // namespace model
