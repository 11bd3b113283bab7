// libFuzzer entry point; the corpus under fuzz/corpus/definition_population_json/ replays as a test.
#include "definition_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  definition::fuzz::population_json(data, size);
  return 0;
}
