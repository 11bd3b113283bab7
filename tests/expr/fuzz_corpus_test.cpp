// Replays the fuzzing corpus (and any crash reproducers saved beside it) through the fuzz entry
// point, so every build runs the inputs the fuzzer found interesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/expr_text.cpp"

TEST(ExprFuzzCorpus, ReplaysWithoutFailures) {
  const std::filesystem::path dir = std::filesystem::path(FORECAST_SOURCE_DIR) / "fuzz" / "corpus" / "expr";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}
