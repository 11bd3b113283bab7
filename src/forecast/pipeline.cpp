#include "forecast/pipeline.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "platform/ca_bundle.hpp"

namespace forecast {

void start_up_process() {
  ::setenv("SSL_CERT_FILE", platform::kCaBundlePath, 1);
  ::setenv("REQUESTS_CA_BUNDLE", platform::kCaBundlePath, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

void write_error_message(const std::string& message, const std::string& path) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) throw core::RuntimeError("Cannot write " + path + ": " + std::strerror(errno));
  out << "[ERROR]:" << message << "\n\n";
  out.flush();
  if (!out) throw core::RuntimeError("Cannot write " + path + ": write failed");
}

int run_pipeline(const RunOptions& options) {
  const std::string definition_path = (std::filesystem::path(options.folder_path) / "definition.yaml").string();
  if (!std::filesystem::is_regular_file(definition_path)) {
    throw core::FileNotFoundError("File " + definition_path + " not found");
  }
  throw core::RuntimeError("the definition stages are not available yet in this build");
}

}  // namespace forecast
