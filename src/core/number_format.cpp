#include "core/number_format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace core {

std::string format_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // fmt writes 1e-05 as "1e-05" and 12.0 as "12"; whole values need their ".0"
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace core
