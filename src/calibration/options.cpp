#include "calibration/options.hpp"

namespace calibration {

std::string option_kind(const OptionValue& value) {
  static const char* const kNames[] = {"absent", "boolean", "integer",  "number",
                                       "list",   "text",    "duration", "perturbation kernels"};
  return kNames[value.index()];
}

}  // namespace calibration
