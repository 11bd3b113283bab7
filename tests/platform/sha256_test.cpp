/*
 * Checks the SHA-256 helpers for a text, a file and a folder. The text digest is compared with
 * known values first, and the folder test then uses it to build its expected result. Paths that
 * are missing or of the wrong type must give an empty optional instead of an exception.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

// FIPS 180-2 test vectors, and a text longer than one read piece.
TEST(Sha256, KnownDigestsOfTextsAndFiles) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const auto path = std::filesystem::temp_directory_path() / ("sha256_test_input." + std::to_string(::getpid()));
  for (const auto& c : cases) {
    // The last text has a million characters, so the trace shows just the first 20.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.text), c.digest);
    // Opening truncates the file left by the previous case, and the unnamed stream is flushed and
    // closed at the semicolon, before the file is read back.
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(sha256_of_file(path.string()), std::optional<std::string>(c.digest));
  }
  std::filesystem::remove(path);
  EXPECT_EQ(sha256_of_file(path.string()), std::nullopt);
  EXPECT_EQ(sha256_of_file(std::filesystem::temp_directory_path().string()), std::nullopt);  // a folder
}

// A folder's digest covers every file below it by path and content, and nothing else.
TEST(Sha256, FolderDigestFollowsNamesAndContents) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("sha256_test_folder." + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "b");
  std::ofstream(root / "a.csv") << "x";
  std::ofstream(root / "b" / "c.csv") << "abc";
  // The folder digest is the digest of a listing with one line per file: its hex digest, two
  // spaces, its path relative to the root and a newline. The second digest is the one for "abc" in
  // the test above.
  const std::string expected = sha256_hex(
      "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881  a.csv\n"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  b/c.csv\n");
  EXPECT_EQ(sha256_of_folder(root.string()), expected);
  std::ofstream(root / "b" / "c.csv") << "d";  // another content
  EXPECT_NE(sha256_of_folder(root.string()), expected);
  std::ofstream(root / "b" / "c.csv", std::ios::trunc) << "abc";
  // The file was rewritten twice, yet the same content brings back the same digest, so
  // modification times play no part.
  EXPECT_EQ(sha256_of_folder(root.string()), expected);
  fs::rename(root / "b" / "c.csv", root / "b" / "e.csv");  // another name
  EXPECT_NE(sha256_of_folder(root.string()), expected);
  EXPECT_EQ(sha256_of_folder((root / "a.csv").string()), std::nullopt);
  fs::remove_all(root);
  EXPECT_EQ(sha256_of_folder(root.string()), std::nullopt);
}

}  // namespace
}  // namespace platform
