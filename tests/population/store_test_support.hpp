#pragma once
// Shared pieces of the data-store tests: fixture paths, the expected populations, and a
// comparison of a loaded population with them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "population/population.hpp"

namespace store_test {

inline const std::string kFixtures = std::string(FORECAST_SOURCE_DIR) + "/tests/population/fixtures";
inline const std::string kStore = kFixtures + "/store";

inline nlohmann::ordered_json read_json(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::ordered_json::parse(in);
}

// `expected`: {"groups": [...] (optional), "sizes": [...], "layers": {name: rows}}; entries
// agree within a relative 1e-12, since the expected values were summed in another order.
inline void expect_population_matches(const population::Population& p, const nlohmann::ordered_json& expected,
                                      const nlohmann::ordered_json& sizes, const nlohmann::ordered_json& layers) {
  ASSERT_EQ(p.Nk.size(), sizes.size());
  for (std::size_t g = 0; g < sizes.size(); ++g) EXPECT_EQ(p.Nk[g], sizes[g].get<double>()) << "group " << g;
  if (expected.contains("groups")) {
    EXPECT_EQ(p.Nk_names, expected["groups"].get<std::vector<std::string>>());
  }
  std::vector<std::string> layer_names;
  for (const auto& item : layers.items()) layer_names.push_back(item.key());
  ASSERT_EQ(p.layers(), layer_names);
  for (const auto& item : layers.items()) {
    const core::Array2D& m = p.contact_matrices.at(item.key());
    const auto& rows = item.value();
    ASSERT_EQ(m.rows, rows.size()) << item.key();
    ASSERT_EQ(m.cols, rows.size()) << item.key();
    for (std::size_t a = 0; a < m.rows; ++a) {
      for (std::size_t b = 0; b < m.cols; ++b) {
        const double want = rows[a][b].get<double>();
        EXPECT_NEAR(m(a, b), want, 1e-12 * std::max(1.0, std::abs(want))) << item.key() << " " << a << "," << b;
      }
    }
  }
}

}  // namespace store_test
