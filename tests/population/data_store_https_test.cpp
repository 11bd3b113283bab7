// The data-store loader on a remote copy: the fixture store served by a local HTTPS server on
// 127.0.0.1 whose certificate the test made itself. No network beyond loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "platform/https_test_server.hpp"
#include "population/data_store.hpp"
#include "store_test_support.hpp"

namespace {

using population::load_tarvolin_population;
using store_test::kStore;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One server is shared by the whole suite through static members, so it is started once and each
// test reads from the same address. A failed start can't be asserted where it happens without
// losing the text, so start() hands back a string, empty on success, and SetUp fails each test
// with it.
class RemoteStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::HttpsTestServer();
    start_error_ = new std::string(server_->start(kStore));
  }
  static void TearDownTestSuite() {
    delete server_;  // stops the server by its process id
    server_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(start_error_->empty()) << "no local HTTPS server: " << *start_error_; }

  // Builds the options for a load that should succeed: the test certificate is named as the CA
  // file, and both timeouts bound how long a stuck server can hold up the run. It returns a fresh
  // value, so a test can alter its copy without affecting the others.
  static population::RemoteStore trusting_server() {
    population::RemoteStore remote;
    remote.base_address = server_->base_address();
    remote.ca_file = server_->ca_file();
    remote.timeout_seconds = 10;
    remote.connect_timeout_seconds = 5;
    return remote;
  }

  static inline test_support::HttpsTestServer* server_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

// Equality is exact, with no tolerance, because both populations come from the same fixture files
// through the same arithmetic. EXPECT rather than ASSERT lets one run report every field that
// differs.
void expect_same_population(const population::Population& a, const population::Population& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.Nk, b.Nk);
  EXPECT_EQ(a.Nk_names, b.Nk_names);
  EXPECT_EQ(a.Nk_whole, b.Nk_whole);
  EXPECT_EQ(a.contact_matrices, b.contact_matrices);
}

TEST_F(RemoteStoreTest, TrustedCopyLoadsTheSamePopulationAsTheLocalFolder) {
  const population::Population local = load_tarvolin_population("Alpha", std::nullopt, kStore);
  // the remote base as the data folder argument, and as the setting with no data folder
  const population::Population by_argument = load_tarvolin_population(
      "Alpha", std::nullopt, server_->base_address(), std::nullopt, std::nullopt, std::nullopt, trusting_server());
  const population::Population by_setting = load_tarvolin_population("Alpha", std::nullopt, std::nullopt, std::nullopt,
                                                                     std::nullopt, std::nullopt, trusting_server());
  expect_same_population(by_argument, local);
  expect_same_population(by_setting, local);

  // Beta has teldan_2021 as its primary source, so this pair covers the other source over HTTPS,
  // and the single requested layer shows that layer selection works remotely too.
  const population::Population teldan_local = load_tarvolin_population("Beta", std::nullopt, kStore, {{"school"}});
  const population::Population teldan_remote = load_tarvolin_population(
      "Beta", std::nullopt, std::nullopt, {{"school"}}, std::nullopt, std::nullopt, trusting_server());
  expect_same_population(teldan_remote, teldan_local);

  EXPECT_EQ(population::get_available_locations(std::nullopt, trusting_server()),
            population::get_available_locations(kStore));
}

TEST_F(RemoteStoreTest, UntrustedCertificateFailsWithoutAPopulation) {
  population::RemoteStore system_roots = trusting_server();
  system_roots.ca_file.clear();  // the program's own bundle, which does not hold the test certificate
  // Stays empty if the load throws, which lets the test check both that an error was raised and
  // that no population came back with it.
  std::optional<population::Population> loaded;
  std::string message;
  try {
    loaded = load_tarvolin_population("Alpha", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      system_roots);
  } catch (const core::RuntimeError& e) {
    message = e.what();
  }
  EXPECT_FALSE(loaded.has_value());
  // locations.csv is the first file a load needs, so the failed handshake surfaces there. The
  // served base address already ends in a slash, hence no separator before the file name.
  EXPECT_THAT(message, StartsWith("Cannot fetch " + server_->base_address() + "locations.csv: "));
  EXPECT_THAT(message, HasSubstr("certificate"));
}

// Two kinds of failure are told apart: a file the server doesn't have is a RuntimeError carrying
// the full address and HTTP status, while an unknown location is an InvalidValueError raised after
// the table was fetched. The second message appends "/locations.csv" to a base that already ends
// in a slash, so it holds a double slash.
TEST_F(RemoteStoreTest, RemoteFailuresNameTheAddress) {
  const std::string base = server_->base_address();
  EXPECT_THAT(
      [] {
        load_tarvolin_population("Alpha", "vosk_2021", std::nullopt, {{"nope"}}, std::nullopt, std::nullopt,
                                 trusting_server());
      },
      ThrowsMessage<core::RuntimeError>(StrEq(
          "Cannot fetch " + base + "data/Alpha/contact_matrices/vosk_2021/contacts_matrix_nope.csv: HTTP status 404")));
  // the base is quoted as given
  EXPECT_THAT(
      [] {
        load_tarvolin_population("Omega", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 trusting_server());
      },
      ThrowsMessage<core::InvalidValueError>(
          StrEq("Location Omega not found in the list of supported locations. See " + base + "/locations.csv")));
}

}  // namespace
