#pragma once
// Reads a strategy's options by name, with their defaults. Construction rejects any option the
// strategy does not take; each getter rejects a value of the wrong kind. Both raise
// InvalidValueError before the strategy runs anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calibration/options.hpp"

namespace calibration {

// A number option remembers whether it was given as an integer, which decides how it prints.
struct NumberOption {
  double value = 0.0;
  bool is_integer = false;
};

class OptionReader {
 public:
  OptionReader(const Options& options, const std::string& strategy, const std::vector<std::string>& allowed);

  std::int64_t integer(const std::string& name, std::int64_t fallback, std::int64_t minimum) const;
  std::optional<std::int64_t> optional_integer(const std::string& name) const;
  NumberOption number(const std::string& name, double fallback) const;
  std::optional<double> optional_number(const std::string& name) const;
  bool boolean(const std::string& name, bool fallback) const;
  std::optional<std::vector<double>> optional_number_list(const std::string& name) const;
  // A duration, or a plain number read as seconds.
  std::optional<double> optional_seconds(const std::string& name) const;
  std::optional<PerturbationMap> optional_perturbations(const std::string& name) const;

 private:
  const OptionValue* find(const std::string& name) const;
  [[noreturn]] void wrong_kind(const std::string& name, const std::string& expected, const OptionValue& value) const;

  const Options& options_;
};

}  // namespace calibration
