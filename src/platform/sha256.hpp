#pragma once
// SHA-256 digests (OpenSSL's libcrypto) as 64 lower-case hexadecimal digits.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string sha256_hex(std::string_view bytes);

// The digest of a file's bytes, read in pieces; absent when it is not a regular file or
// cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

// The digest of a folder's regular files (searched recursively): the sha256 of the lines
// "<digest of the file>  <path below the folder>\n" in path order, as `sha256sum` prints them.
// Absent when it is not a folder or a file in it cannot be read.
std::optional<std::string> sha256_of_folder(const std::string& path);

}  // namespace platform
