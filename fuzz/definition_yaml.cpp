// libFuzzer entry point; the corpus under fuzz/corpus/definition_yaml/ replays as a test.
#include "definition_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  definition::fuzz::definition_yaml(data, size);
  return 0;
}
