/*
 * Holds the definition's expected shape as a graph of constant nodes and compares a parsed
 * document with it. The walk descends the document and the graph in step from the root node, and
 * appends a warning for each key the current node does not list. Nodes point at one another by
 * address, so a child node has to be declared above the nodes that use it. Values and missing keys
 * are not judged here.
 */
#include "definition/key_schema.hpp"

#include <map>

#include "definition/closest_name.hpp"
#include "definition/tree_access.hpp"

namespace definition {

namespace {

// A map's known keys and, per key, what lies below it. `free` maps take any key (each value
// then follows `each`); `open` maps are not looked into; a list's items follow `items`.
struct Node {
  std::vector<std::pair<std::string, const Node*>> keys;
  // When set, it takes precedence: walk never consults `keys` for such a node.
  const Node* each = nullptr;
  bool open = false;
  const Node* items = nullptr;
};

// With no keys and not open, a leaf accepts a scalar or a list silently, but a map written in its
// place draws a warning for every key in it.
const Node kLeaf{};
const Node kOpen{{}, nullptr, true};

const Node kPriorParams{
    {{"low", &kLeaf}, {"high", &kLeaf}, {"mean", &kLeaf}, {"sd", &kLeaf}, {"min", &kLeaf}, {"max", &kLeaf}}};
const Node kDistribution{{{"type", &kLeaf}, {"params", &kPriorParams}}};
const Node kValueEntry{{{"type", &kLeaf}, {"value", &kLeaf}, {"distribution", &kDistribution}}};
// `value` of a parameter entry: a value entry, or (by age) a value entry per age-group label.
const Node kEntryValue{{{"type", &kLeaf},
                        {"value", &kLeaf},
                        {"distribution", &kDistribution},
                        {"a0_4", &kValueEntry},
                        {"a5_19", &kValueEntry},
                        {"a20_49", &kValueEntry},
                        {"a50_64", &kValueEntry},
                        {"a65plus", &kValueEntry}}};
// The schema does not look at what `by_age` says, so both shapes of `value` pass whichever way it
// is set.
const Node kParameterEntry{{{"by_age", &kLeaf}, {"value", &kEntryValue}}};
// The entry names are free, but each entry below them is still checked, so a misspelt `by_age`
// inside one is reported.
const Node kNamedEntries{{}, &kParameterEntry};
const Node kSeasonality{{{"enabled", &kLeaf}, {"value", &kValueEntry}}};
const Node kModel{{{"id", &kLeaf},
                   {"parameters", &kNamedEntries},
                   {"initial_conditions", &kNamedEntries},
                   {"seasonality", &kSeasonality}}};
const Node kLocation{{{"type", &kLeaf}, {"value", &kLeaf}}};
const Node kSimParams{{{"location", &kLocation},
                       {"start_date", &kLeaf},
                       {"end_date", &kLeaf},
                       {"start_date_flexibility", &kLeaf},
                       {"dt", &kLeaf}}};
const Node kSimSettings{{{"model", &kModel}, {"sim_params", &kSimParams}}};
const Node kTruthData{{{"file", &kLeaf},
                       {"start_date", &kLeaf},
                       {"end_date", &kLeaf},
                       {"frequency", &kLeaf},
                       {"horizon", &kLeaf},
                       {"location", &kLeaf}}};
const Node kAlgorithm{{{"type", &kLeaf}, {"params", &kOpen}}};
const Node kParallelization{{{"enabled", &kLeaf}, {"num_processes", &kLeaf}, {"mode", &kLeaf}, {"backend", &kLeaf}}};
const Node kCalibration{
    {{"truth_data", &kTruthData}, {"algorithm", &kAlgorithm}, {"parallelization", &kParallelization}}};
const Node kRandomWalk{{{"step", &kLeaf}, {"reversion", &kLeaf}}};
const Node kProjectionWalk{{{"step", &kLeaf}, {"reversion", &kLeaf}, {"toward", &kLeaf}}};
const Node kProjectionCorrection{{{"level", &kLeaf}, {"trend", &kLeaf}}};
const Node kProjection{
    {{"random_walk", &kProjectionWalk}, {"dispersion", &kLeaf}, {"correction", &kProjectionCorrection}}};
const Node kCalendarPeriod{{{"from", &kLeaf}, {"to", &kLeaf}, {"factor", &kLeaf}}};
// Only the list form is described; a calendar written as a map has each of its keys reported.
const Node kCalendar{{}, nullptr, false, &kCalendarPeriod};
const Node kAssimilation{{{"particles", &kLeaf},
                          {"window_weeks", &kLeaf},
                          {"dispersion", &kLeaf},
                          {"random_walk", &kRandomWalk},
                          {"projection", &kProjection},
                          {"members", &kLeaf},
                          {"transmission_calendar", &kCalendar}}};
const Node kSimDefinition{
    {{"sim_settings", &kSimSettings}, {"calibration", &kCalibration}, {"assimilation", &kAssimilation}}};
const Node kDocument{{{"sim_definition", &kSimDefinition}}};

void walk(const core::TreeValue& value, const Node& node, const TreePlace& where, std::vector<std::string>& out) {
  if (value.is_list() && node.items != nullptr) {
    const core::TreeList& items = value.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Indexes count from 0 and join the path without a dot, as in
      // transmission_calendar[0].factor.
      walk(items[i], *node.items, TreePlace{where.source, where.path + "[" + std::to_string(i) + "]"}, out);
    }
    return;
  }
  // Scalars, nulls and lists without an `items` node end the descent here, with no warning about
  // their type.
  if (!value.is_map() || node.open) return;
  for (const auto& [key, child] : value.as_map()) {
    const TreePlace child_place = where.child(key);
    if (node.each != nullptr) {
      walk(child, *node.each, child_place, out);
      continue;
    }
    // Stays null for an unknown key, whose contents are then not walked: a misspelt section gives
    // one warning, not one more for each key inside it.
    const Node* below = nullptr;
    std::vector<std::string> known;
    for (const auto& [name, next] : node.keys) {
      known.push_back(name);
      if (name == key) below = next;
    }
    if (below != nullptr) {
      walk(child, *below, child_place, out);
      continue;
    }
    // A value's line is where the key stands, or where its map or list starts just below it.
    std::string warning = child_place.describe(child) + ": unknown key, ignored";
    if (auto meant = closest_name(key, known)) warning += "; did you mean " + *meant + "?";
    out.push_back(warning);
  }
}

}  // namespace

// The root path is empty, so reported paths begin at the top-level key. A document that is not a
// map, such as an empty one, yields no warnings.
std::vector<std::string> unknown_key_warnings(const core::TreeValue& document, const std::string& source) {
  std::vector<std::string> out;
  walk(document, kDocument, TreePlace{source, ""}, out);
  return out;
}

}  // namespace definition
