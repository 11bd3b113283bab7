// libFuzzer entry point for the expression layer; the body lives in expr_fuzz_target.hpp, which the
// corpus replay under tests/expr/ shares. The corpus is fuzz/corpus/expr/.
#include <cstddef>
#include <cstdint>

#include "expr_fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  expr::fuzz::expression_text(data, size);
  return 0;
}
