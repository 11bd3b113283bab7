#pragma once
// The trusted-root certificate file this program verifies HTTPS servers against:
// the system bundle that Debian's ca-certificates package maintains.
namespace platform {

inline constexpr const char* kCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace platform
