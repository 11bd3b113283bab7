#pragma once
// One transition between two compartments, and the parameters its kind's rate function reads.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace model {

// One element of a transition's parameters: a number, one number per demographic group, or a text
// (a rate expression such as "1./latent_period", or a compartment name).
using ParamItem = std::variant<double, std::vector<double>, std::string>;

// The parameters a transition kind's rate function reads: either a single item ("spontaneous": its
// rate) or a tuple of items ("mediated": the pair (rate, agent compartment)).
//
//   TransitionParams("1./latent_period")   single text
//   TransitionParams(0.25)                 single number
//   TransitionParams(std::vector<double>{0.1, 0.2})   single item of G numbers
//   TransitionParams{"beta", "I"}          tuple (a brace list always makes a tuple)
//   TransitionParams{0.3, "I"}             tuple
class TransitionParams {
 public:
  TransitionParams() : items_{ParamItem{0.0}} {}
  TransitionParams(double rate) : items_{ParamItem{rate}} {}
  TransitionParams(const char* text) : items_{ParamItem{std::string(text)}} {}
  TransitionParams(std::string text) : items_{ParamItem{std::move(text)}} {}
  TransitionParams(std::vector<double> rates) : items_{ParamItem{std::move(rates)}} {}
  TransitionParams(std::initializer_list<ParamItem> tuple) : items_(tuple), tuple_(true) {}
  static TransitionParams make_tuple(std::vector<ParamItem> items);

  bool is_tuple() const { return tuple_; }
  // 1 for a single item, the number of elements for a tuple.
  std::size_t size() const { return items_.size(); }
  // Element i of a tuple, or the single item for i == 0. IndexError past the end.
  const ParamItem& at(std::size_t i) const;
  const std::vector<ParamItem>& items() const { return items_; }

  // Printed as the values' ordinary text: a text as itself, a number in its shortest form ("0.1",
  // "1.0"), G numbers as [0.1, 0.2], a tuple as ('beta', 'I') with texts quoted.
  std::string to_string() const;

  friend bool operator==(const TransitionParams& a, const TransitionParams& b) {
    return a.tuple_ == b.tuple_ && a.items_ == b.items_;
  }

 private:
  std::vector<ParamItem> items_;
  bool tuple_ = false;
};

// The ordinary text of one item: a text unquoted, a number in its shortest form, G numbers as a list.
std::string param_item_text(const ParamItem& item);

struct Transition {
  std::string source;  // the compartment individuals leave
  std::string target;  // the compartment they enter
  std::string kind;    // selects the rate function: "spontaneous", "mediated", or a registered kind
  TransitionParams params;

  // "<source>_to_<target>": two transitions between the same compartments share it.
  std::string name() const { return source + "_to_" + target; }

  friend bool operator==(const Transition& a, const Transition& b) = default;
};

}  // namespace model
