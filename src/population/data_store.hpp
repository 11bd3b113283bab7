#pragma once
// Loading a population by location name from the population data store: a tree of CSV files
// in a local folder or under an HTTPS base address.
//
//   locations.csv                                                  location, primary_contact_source, ...
//   data/<location>/demographic/age_distribution.csv               group_name, value
//   data/<location>/contact_matrices/<source>/contacts_matrix_<layer>.csv   square matrix, no header
//
// The remote base address is a setting (RemoteStore::base_address). Its default is
// kDefaultRemoteBase below; the forecast run never uses it, since it always passes a data folder.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/array2d.hpp"
#include "core/ordered_map.hpp"
#include "core/table.hpp"
#include "population/age_groups.hpp"
#include "population/population.hpp"

namespace population {

inline constexpr const char* kDefaultRemoteBase = "https://raw.githubusercontent.com/tarvolin/tarvolin-data/main/";

// How the remote copy is reached. Empty fields mean the defaults: kDefaultRemoteBase, and the
// program's own trusted-root certificate file (platform::kCaBundlePath).
struct RemoteStore {
  std::string base_address;   // an https:// address; a missing trailing "/" is added
  std::string ca_file;        // PEM file of trusted roots the server is verified against
  long timeout_seconds = 60;  // whole transfer, per file
  long connect_timeout_seconds = 15;
};

// True when `path_to_data` names a remote copy (an address such as https://host/store/)
// rather than a local folder.
bool is_remote_base(const std::string& path_to_data);

// Builds the population of `population_name`. `path_to_data` is a local folder or an https://
// address; absent means the remote copy at `remote.base_address`. Defaults: the location's
// primary source, layers school, work, home, community, the mapping chosen by source, and the
// supported sources vosk_2017, vosk_2021, teldan_2021. Failures are raised, never collected.
Population load_tarvolin_population(
    const std::string& population_name, const std::optional<std::string>& contacts_source = std::nullopt,
    const std::optional<std::string>& path_to_data = std::nullopt,
    const std::optional<std::vector<std::string>>& layers = std::nullopt,
    const std::optional<AgeGroupMapping>& age_group_mapping = std::nullopt,
    const std::optional<std::vector<std::string>>& supported_contacts_sources = std::nullopt,
    const RemoteStore& remote = {});

// The whole locations.csv table (every column as text), from the local folder when
// `path_to_data` is given, from the remote copy otherwise.
core::Table get_available_locations(const std::optional<std::string>& path_to_data = std::nullopt,
                                    const RemoteStore& remote = {});

// The loader's checks and look-ups. `path_to_data` is the base, local or remote, as passed
// to the loader (it is quoted unchanged in the messages).
void validate_population_name(const std::string& population_name, const std::string& path_to_data,
                              const RemoteStore& remote = {});
std::string get_primary_contacts_source(const std::string& population_name, const std::string& path_to_data,
                                        const RemoteStore& remote = {});
void validate_contacts_source(const std::string& contacts_source,
                              const std::vector<std::string>& supported_contacts_sources);
void validate_age_group_mapping(const AgeGroupMapping& age_group_mapping,
                                const std::vector<std::string>& allowed_values);

std::vector<std::string> default_contact_layers();              // school, work, home, community
std::vector<std::string> default_supported_contacts_sources();  // vosk_2017, vosk_2021, teldan_2021

// Reads a headerless CSV file of a square matrix of real numbers. `where` names the file in
// every error: ragged rows, a cell that is not a number, a matrix that is not square, no rows.
core::Array2D parse_contact_matrix_csv(const std::string& text, const std::string& where);

}  // namespace population
