#pragma once
// Reading the files of the population data store from a local folder or a remote copy.
#include <string>

#include "core/table.hpp"
#include "population/data_store.hpp"

namespace population {

// Where a store file lives: the local path, or the remote base (with a trailing "/") followed
// by the relative path. This is the name every error about the file uses.
std::string store_file_location(const std::string& base, const std::string& relative_path);

// The text of a store file: read from disk (FileNotFoundError when missing) or fetched over
// HTTPS with the certificate file and timeouts of `remote` (RuntimeError naming the address).
std::string read_store_file(const std::string& base, const std::string& relative_path, const RemoteStore& remote);

// A CSV file with a header row, every column as text. Missing `required` columns raise
// MissingKeyError naming the file.
core::Table read_store_table(const std::string& base, const std::string& relative_path, const RemoteStore& remote,
                             std::initializer_list<const char*> required);

}  // namespace population
