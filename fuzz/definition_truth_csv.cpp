// libFuzzer entry point; the corpus under fuzz/corpus/definition_truth_csv/ replays as a test.
#include "definition_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  definition::fuzz::truth_csv(data, size);
  return 0;
}
