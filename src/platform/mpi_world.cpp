/*
 * Wraps MPI start-up, shutdown and byte messages around one process-wide World. That record begins
 * as rank 0 of 1 and inactive, and it stays so unless start finds a launcher's variable in the
 * environment. The messaging calls check its active flag first and throw when MPI is not running.
 * A build without FORECAST_WITH_MPI gets the same functions, with messaging that throws.
 */
#include "platform/mpi_world.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/errors.hpp"

#ifdef FORECAST_WITH_MPI
#include <mpi.h>
#endif

namespace platform::mpi {

namespace {

World the_world;

}  // namespace

const World& world() { return the_world; }

#ifdef FORECAST_WITH_MPI

namespace {

// Open MPI's mpirun, or a PMI launcher (Slurm's srun, MPICH's hydra).
bool launched_by_mpi() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool supported() { return true; }

World start(int& argc, char**& argv) {
  // Without a launcher MPI_Init is skipped, and a repeated call while MPI is active returns the
  // existing world.
  if (the_world.active || !launched_by_mpi()) return the_world;
  MPI_Init(&argc, &argv);
  // an error ends the call with a code instead of the whole job, so that it can be reported
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  MPI_Comm_rank(MPI_COMM_WORLD, &the_world.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &the_world.size);
  the_world.active = true;
  return the_world;
}

void finish() {
  if (!the_world.active) return;
  MPI_Finalize();
  // Rank and size keep their values; clearing the flag makes a second finish do nothing and later
  // messages throw.
  the_world.active = false;
}

void abort(int status) {
  // _Exit does not flush C streams, so pending output is written out first.
  std::fflush(nullptr);
  if (the_world.active) MPI_Abort(MPI_COMM_WORLD, status);
  std::_Exit(status);
}

namespace {

void require_started() {
  if (!the_world.active) throw core::RuntimeError("MPI was not started: the program was not launched by mpirun");
}

}  // namespace

void send(int rank, int tag, const std::string& bytes) {
  require_started();
  // MPI counts are ints, so 2147483647 bytes is the largest message; a bigger size would not
  // survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw core::RuntimeError("A message to rank " + std::to_string(rank) + " is too large");
  }
  if (MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, tag, MPI_COMM_WORLD) != MPI_SUCCESS) {
    throw core::RuntimeError("Cannot send a message to rank " + std::to_string(rank));
  }
}

Message receive(int from) {
  require_started();
  MPI_Status status;
  // Probing leaves the message queued, which gives its size before a buffer has to exist.
  if (MPI_Probe(from < 0 ? MPI_ANY_SOURCE : from, MPI_ANY_TAG, MPI_COMM_WORLD, &status) != MPI_SUCCESS) {
    throw core::RuntimeError("Cannot wait for a message from the other ranks");
  }
  int size = 0;
  MPI_Get_count(&status, MPI_BYTE, &size);
  Message message;
  message.rank = status.MPI_SOURCE;
  message.tag = status.MPI_TAG;
  message.bytes.resize(static_cast<std::size_t>(size));
  // Uses the probed source and tag, not the wildcards; otherwise a message from another rank could
  // match and overrun a buffer sized for this one.
  if (MPI_Recv(message.bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE) != MPI_SUCCESS) {
    throw core::RuntimeError("Cannot receive a message from rank " + std::to_string(status.MPI_SOURCE));
  }
  return message;
}

#else

namespace {

[[noreturn]] void unsupported() { throw core::RuntimeError("This program was built without MPI support"); }

}  // namespace

bool supported() { return false; }
World start(int&, char**&) { return the_world; }
void finish() {}
void abort(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
void send(int, int, const std::string&) { unsupported(); }
Message receive(int) { unsupported(); }

#endif

}  // namespace platform::mpi
