#include "core/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace core {
namespace {

// The writes that leave the process through its standard output while `print` runs, one string
// per write: the output goes to a pipe in packet mode (O_DIRECT), where each read returns
// exactly one write. Standard output is line-buffered meanwhile, as run_forecast sets it.
template <typename Print>
std::vector<std::string> writes_of(Print print) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_DIRECT | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "no packet-mode pipe";
    return {};
  }
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  print();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::vector<std::string> writes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) writes.emplace_back(buffer, n);
  ::close(pipe_fds[0]);
  return writes;
}

TEST(PrintMessage, EachMessageLeavesInOneWriteWithItsLeadingEmptyLine) {
  const std::vector<std::string> messages = {"\nGeneration 2/3 (epsilon: 1.500000)", "\tAccepted 12/40", "",
                                             "\n\nTwo empty lines first"};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    EXPECT_EQ(writes_of([&] { print_message(std::cout, message); }), std::vector<std::string>{message + "\n"});
  }
}

}  // namespace
}  // namespace core
