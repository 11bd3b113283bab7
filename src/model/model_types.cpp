/*
 * Turns a caller's date, given as text or as a date-time, into a date-time.
 */
#include "model/model_types.hpp"

#include "core/datetime.hpp"

namespace model {

core::DateTime to_datetime(const DateLike& date) {
  if (const auto* text = std::get_if<std::string>(&date)) return core::parse_datetime_or_throw(*text);
  return std::get<core::DateTime>(date);
}

}  // namespace model
