/*
 * Names an option value's kind by its variant index.
 */
#include "calibration/options.hpp"

namespace calibration {

std::string option_kind(const OptionValue& value) {
  if (const auto* other = std::get_if<OtherValue>(&value)) return other->kind;
  // The order must follow OptionValue's alternatives; OtherValue, the last, has already returned.
  static const char* const kNames[] = {"absent", "boolean", "integer",  "number",
                                       "list",   "text",    "duration", "perturbation kernels"};
  return kNames[value.index()];
}

}  // namespace calibration
