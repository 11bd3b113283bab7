// Outside mpirun the program is one rank that never calls into MPI, with or without MPI support.
#include "platform/mpi_world.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace platform::mpi {
namespace {

TEST(MpiWorld, WithoutALauncherIsOneRankThatSendsNothing) {
  int argc = 1;
  char name[] = "test";
  char* args[] = {name, nullptr};
  char** argv = args;
  const World started = start(argc, argv);
  EXPECT_EQ(started.rank, 0);
  EXPECT_EQ(started.size, 1);
  EXPECT_FALSE(started.active);
  EXPECT_FALSE(world().active);
  const std::string why = supported() ? "MPI was not started: the program was not launched by mpirun"
                                      : "This program was built without MPI support";
  EXPECT_THROW_MSG(send(1, 1, "x"), core::RuntimeError, why);
  EXPECT_THROW_MSG(receive(), core::RuntimeError, why);
  finish();  // nothing to end
}

}  // namespace
}  // namespace platform::mpi
