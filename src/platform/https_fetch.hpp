#pragma once
// Fetching one file over HTTPS with libcurl. The server is always verified (peer and host
// name) against a PEM file of trusted roots; there is no way to switch verification off.
#include <cstddef>
#include <string>

namespace platform {

struct FetchOptions {
  // PEM file of trusted roots; empty means the program's own bundle (kCaBundlePath).
  std::string ca_file;
  long connect_timeout_seconds = 15;
  long timeout_seconds = 60;  // whole transfer
  // A body larger than this is refused rather than held in memory.
  std::size_t max_bytes = std::size_t{512} << 20;
};

// The body of `url` (https:// only). Throws core::RuntimeError naming the address: for an
// HTTP status other than 2xx ("HTTP status 404"), a certificate that does not verify, a
// timeout, a refused connection, or a body over the size limit.
std::string https_get(const std::string& url, const FetchOptions& options = {});

}  // namespace platform
