#pragma once
// Strategy options given by name. A definition hands over plain values (absent, booleans,
// integers, numbers, lists of numbers, texts); a program may also give a wall-clock limit as a
// duration and its own perturbation kernels, which a definition cannot express.
//
// `max_time` accepts a duration or a plain number, read as seconds. Each strategy checks its
// options before anything runs: an option it does not take, or a value of the wrong kind
// (for instance `perturbations` given as a number), is an InvalidValueError.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "calibration/perturbation.hpp"
#include "core/ordered_map.hpp"

namespace calibration {

using Seconds = std::chrono::duration<double>;

// A definition value that no option takes (a map, a list holding more than numbers); it is
// carried through so that the strategy names it in its error. `kind` says what it was ("map").
struct OtherValue {
  std::string kind;
};

using OptionValue = std::variant<std::monostate, bool, std::int64_t, double, std::vector<double>, std::string, Seconds,
                                 PerturbationMap, OtherValue>;
using Options = core::OrderedMap<std::string, OptionValue>;

// A short name for the kind of an option value ("absent", "boolean", "integer", "number",
// "list", "text", "duration", "perturbation kernels", or an OtherValue's kind), used in error
// messages.
std::string option_kind(const OptionValue& value);

}  // namespace calibration
