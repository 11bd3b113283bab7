#pragma once
// Small helpers for the definition tests: parsers built from YAML text, temporary run folders
// and exact error checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "definition/parser.hpp"
#include "platform/yaml_reader.hpp"
#include "support/error_expectations.hpp"

namespace core {
inline void PrintTo(const TreeValue& value, std::ostream* out) { *out << value.kind_name() << " " << value.to_text(); }
}  // namespace core

namespace definition::testing {

inline SimulationDefinitionParser parser_from(const std::string& yaml) {
  SimulationDefinitionParser parser(platform::read_yaml_text(yaml, "definition.yaml"));
  parser.source_path = "definition.yaml";
  return parser;
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() / ("definition_test_" + std::string(info->test_suite_name()) + "_" +
                                                      info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace definition::testing
