// Replays the fuzzing corpus (and any crash reproducers saved beside it) through the fuzz entry
// point's body, so every build runs the inputs the fuzzer found interesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/expr_fuzz_target.hpp"

// No input may raise anything but the evaluator's own errors, and the corpus must reach evaluation
// as well as the refusals: a corpus that every model refuses (say, after a change to the lexer)
// would replay without exercising the evaluator.
TEST(ExprFuzzCorpus, ReplaysWithoutFailuresAndReachesEvaluation) {
  const std::filesystem::path dir = std::filesystem::path(FORECAST_SOURCE_DIR) / "fuzz" / "corpus" / "expr";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t evaluated = 0, refused = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int models = 0;
    EXPECT_NO_THROW(models =
                        expr::fuzz::expression_text(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    evaluated += models;
    refused += 2 - models;
  }
  EXPECT_GT(evaluated, 0u);
  EXPECT_GT(refused, 0u);
}
