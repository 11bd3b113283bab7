/*
 * Finds out whether a folder takes new files by making one there and removing it.
 */
#include "forecast/run_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace forecast {

std::optional<std::string> run_folder_unwritable(const std::string& folder) {
  const std::string probe =
      (std::filesystem::path(folder) / (".run_forecast_probe." + std::to_string(::getpid()))).string();
  // With O_EXCL an existing file of that name is an error, so the unlink below removes only the
  // file made here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace forecast
