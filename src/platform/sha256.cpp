/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. A digest runs through start, add for
 * each piece of data, then finish, all on one context that its unique_ptr frees even when a step
 * throws. Files are fed in blocks, and a folder is reduced to a text listing that is hashed in
 * turn. Unreadable input gives an empty optional, whereas a failing OpenSSL call throws.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/errors.hpp"

namespace platform {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context start() {
  Context ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw core::RuntimeError("Cannot start a SHA-256 digest");
  }
  return ctx;
}

void add(EVP_MD_CTX* ctx, const char* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) throw core::RuntimeError("Cannot compute a SHA-256 digest");
}

// Ends the digest, so the context takes no more data afterwards. The high half of a byte is
// written first: 0xA7 becomes "a7".
std::string finish(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) throw core::RuntimeError("Cannot compute a SHA-256 digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Context ctx = start();
  add(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Context ctx = start();
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count. A file of 100000 bytes gives 65536, then 34464.
    if (in.gcount() > 0) add(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop; bad() singles out a real read error, whose partial
  // digest must not be returned.
  if (in.bad()) return std::nullopt;
  return finish(ctx.get());
}

std::optional<std::string> sha256_of_folder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    // Names are relative with forward slashes, so the digest does not depend on where the folder
    // lies.
    if (it->is_regular_file(error)) names.push_back(it->path().lexically_relative(path).generic_string());
  }
  if (error) return std::nullopt;
  // Directory iteration has no fixed order, so the digest would vary without the sort. It compares
  // characters: "a.txt" precedes "a/b" because '.' is below '/'.
  std::sort(names.begin(), names.end());
  std::string lines;
  for (const auto& name : names) {
    const auto digest = sha256_of_file((fs::path(path) / name).string());
    if (!digest) return std::nullopt;
    lines += *digest + "  " + name + "\n";
  }
  return sha256_hex(lines);
}

}  // namespace platform
