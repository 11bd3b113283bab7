#pragma once
// The five error kinds of the system. Every failure that is not a collected validation
// message is raised as one of these; main() reports kind and message on one line.
#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
};

// NOLINTBEGIN(bugprone-macro-parentheses): Name is a class name, which parentheses would break
#define CORE_DEFINE_ERROR(Name, KindText)                           \
  class Name : public Error {                                       \
   public:                                                          \
    using Error::Error;                                             \
    const char* kind() const noexcept override { return KindText; } \
  };

CORE_DEFINE_ERROR(InvalidValueError, "invalid value")
CORE_DEFINE_ERROR(MissingKeyError, "missing key")
CORE_DEFINE_ERROR(RuntimeError, "runtime error")
CORE_DEFINE_ERROR(FileNotFoundError, "file not found")
CORE_DEFINE_ERROR(IndexError, "index error")

#undef CORE_DEFINE_ERROR
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace core
