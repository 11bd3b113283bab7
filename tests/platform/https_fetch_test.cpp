// The HTTPS fetcher against a local TLS server on 127.0.0.1; no other network is used.
#include "platform/https_fetch.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "platform/https_test_server.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One TLS server and one served folder are shared by the whole suite: they are set up before the
// first test and removed after the last. The state is static because gtest builds a fresh fixture
// object for each test.
class HttpsFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("https_fetch_root_" + std::to_string(getpid())));
    fs::create_directories(*root_);
    // The unnamed stream closes at the end of this statement, so the 8 bytes are on disk before
    // the server starts.
    std::ofstream(*root_ / "hello.csv") << "a,b\n1,2\n";
    server_ = new test_support::HttpsTestServer();
    *start_error_ = server_->start(*root_);
  }
  static void TearDownTestSuite() {
    // The server goes first: its destructor ends the child process before the folder it serves is
    // deleted.
    delete server_;
    server_ = nullptr;
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start is
  // reported by its cause and not as a string of failed fetches.
  void SetUp() override { ASSERT_TRUE(start_error_->empty()) << "no local HTTPS server: " << *start_error_; }

  // The certificate is self-signed, so it serves as its own trusted root. Call this after start(),
  // which sets the folder that ca_file() builds its path from.
  static platform::FetchOptions trusting_server() {
    platform::FetchOptions options;
    options.ca_file = server_->ca_file();
    options.timeout_seconds = 10;
    options.connect_timeout_seconds = 5;
    return options;
  }

  static inline fs::path* root_ = nullptr;
  static inline test_support::HttpsTestServer* server_ = nullptr;
  // Allocated at static initialization, so SetUpTestSuite can write through it; an empty text
  // means the server started.
  static inline std::string* start_error_ = new std::string();
};

// Runs `fetch` and returns the RuntimeError's message; fails the test for any other outcome.
template <typename F>
std::string fetch_error(F fetch) {
  try {
    fetch();
  } catch (const core::RuntimeError& e) {
    return e.what();
  } catch (const std::exception& e) {
    // ADD_FAILURE records the failure and carries on, so a value still has to be returned.
    ADD_FAILURE() << "wrong error kind: " << e.what();
    return "";
  }
  ADD_FAILURE() << "the fetch succeeded";
  return "";
}

TEST_F(HttpsFetchTest, FetchesAFileTrustedThroughTheNamedCaFile) {
  EXPECT_EQ(platform::https_get(server_->base_address() + "hello.csv", trusting_server()), "a,b\n1,2\n");
}

TEST_F(HttpsFetchTest, FailuresNameTheAddressAndTheCause) {
  const std::string base = server_->base_address();
  EXPECT_EQ(fetch_error([&] { platform::https_get(base + "missing.csv", trusting_server()); }),
            "Cannot fetch " + base + "missing.csv: HTTP status 404");

  // the system trust store does not know the self-signed certificate
  platform::FetchOptions system_roots;
  system_roots.timeout_seconds = 10;
  std::string message = fetch_error([&] { platform::https_get(base + "hello.csv", system_roots); });
  EXPECT_THAT(message, StartsWith("Cannot fetch " + base + "hello.csv: "));
  EXPECT_THAT(message, HasSubstr("certificate"));

  // the certificate is trusted but names 127.0.0.1, not localhost
  const std::string by_name = "https://localhost:" + std::to_string(server_->port()) + "/hello.csv";
  message = fetch_error([&] { platform::https_get(by_name, trusting_server()); });
  EXPECT_THAT(message, StartsWith("Cannot fetch " + by_name + ": "));

  platform::FetchOptions small = trusting_server();
  // hello.csv holds 8 bytes, twice this limit.
  small.max_bytes = 4;
  EXPECT_EQ(fetch_error([&] { platform::https_get(base + "hello.csv", small); }),
            "Cannot fetch " + base + "hello.csv: the response is larger than 4 bytes");
}

TEST(HttpsFetch, RefusesPlainHttpAndAnUnreadableCaFile) {
  EXPECT_EQ(fetch_error([] { platform::https_get("http://127.0.0.1:9/x.csv"); }),
            "Cannot fetch http://127.0.0.1:9/x.csv: only https:// addresses are fetched");
  platform::FetchOptions options;
  options.ca_file = "/nonexistent/roots.pem";
  EXPECT_EQ(fetch_error([&] { platform::https_get("https://127.0.0.1:9/x.csv", options); }),
            "Cannot fetch https://127.0.0.1:9/x.csv: the trusted-root certificate file /nonexistent/roots.pem cannot "
            "be read");
}

TEST(HttpsFetch, ASilentServerTimesOutInsteadOfHanging) {
  // a listening socket that never answers: the TCP connection opens, the TLS handshake never ends
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections for a listening socket without accept(), so the client
  // connects and then waits for a TLS reply.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.csv";

  platform::FetchOptions options;
  options.timeout_seconds = 1;
  options.connect_timeout_seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  const std::string message = fetch_error([&] { platform::https_get(url, options); });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The listener has to stay open until the fetch returns; closed earlier, it would give a
  // connection error instead of a timeout.
  close(listener);
  EXPECT_THAT(message, StartsWith("Cannot fetch " + url + ": "));
  EXPECT_THAT(message, ::testing::ContainsRegex("[Tt]ime"));
  // The limits are 1 second, so 10 leaves room for a slow machine and still catches a fetch that
  // ignores them.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
