// Replays the fuzz corpora of the definition readers, so every input that once found a fault
// (and the seeds) runs in every test build, sanitizers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/definition_fuzz_targets.hpp"

namespace definition {
namespace {

void replay(const std::string& corpus, void (*target)(const std::uint8_t*, std::size_t)) {
  const std::filesystem::path folder = std::filesystem::path(FORECAST_SOURCE_DIR) / "fuzz" / "corpus" / corpus;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0u);
}

TEST(FuzzCorpus, TruthCsv) { replay("definition_truth_csv", fuzz::truth_csv); }
TEST(FuzzCorpus, PopulationJson) { replay("definition_population_json", fuzz::population_json); }
TEST(FuzzCorpus, DefinitionYaml) { replay("definition_yaml", fuzz::definition_yaml); }

}  // namespace
}  // namespace definition
