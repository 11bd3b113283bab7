/*
 * Reads store files as text, as tables with named columns or as square number matrices. The base
 * string alone decides between disk and network, and read_store_file is the one place where the
 * two paths split. The table reader builds on it, while the matrix parser takes text that has
 * already been read. Errors raised here name the file by the location or label in use, so a
 * message points at the file concerned.
 */
#include "population/store_io.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "platform/https_fetch.hpp"

namespace population {

namespace {

// Returns a view into the caller's buffer, which must outlive it. The carriage return is stripped
// too, as it can remain at the end of a line written with CRLF.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_real(std::string_view text, double& out) {
  std::string_view s = trimmed(text);
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "1.5x" stops at the x and is refused. A value too large for a
  // double, such as 1e400, sets ec and is refused as well.
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string_view without_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Percent-encodes everything but unreserved characters and the path separators, so a
// location name such as "New York" makes a valid address.
std::string encode_path(std::string_view path) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 from going negative, which std::isalnum and the index
  // c >> 4 both depend on. A space is 0x20, so "New York" becomes "New%20York".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Any scheme counts, not just https. A path such as C:/data has no "://" and stays local.
bool is_remote_base(const std::string& path_to_data) { return path_to_data.find("://") != std::string::npos; }

std::string store_file_location(const std::string& base, const std::string& relative_path) {
  if (is_remote_base(base)) {
    // Just the relative part is encoded; the base is used as given. A local path keeps its blanks,
    // since the file system expects the name as it is.
    const std::string encoded = encode_path(relative_path);
    return (!base.empty() && base.back() == '/') ? base + encoded : base + "/" + encoded;
  }
  return (std::filesystem::path(base) / relative_path).string();
}

std::string read_store_file(const std::string& base, const std::string& relative_path, const RemoteStore& remote) {
  const std::string location = store_file_location(base, relative_path);
  if (!is_remote_base(base)) return core::read_text_file(location);
  platform::FetchOptions options;
  options.ca_file = remote.ca_file;
  options.timeout_seconds = remote.timeout_seconds;
  options.connect_timeout_seconds = remote.connect_timeout_seconds;
  return platform::https_get(location, options);
}

core::Table read_store_table(const std::string& base, const std::string& relative_path, const RemoteStore& remote,
                             std::initializer_list<const char*> required) {
  const std::string location = store_file_location(base, relative_path);
  core::Table table = core::Table::from_csv(read_store_file(base, relative_path, remote), location);
  // Columns are checked in the order listed, and the first one missing is reported. An empty list
  // accepts any header.
  for (const char* column : required) {
    if (!table.has_column(column)) {
      throw core::MissingKeyError(fmt::format("{}: column '{}' is missing", location, column));
    }
  }
  return table;
}

core::Array2D parse_contact_matrix_csv(const std::string& text, const std::string& where) {
  // A byte order mark left in place would become part of the first cell and make it fail as a
  // number.
  const std::vector<core::CsvRecord> records = core::parse_csv(without_bom(text), where);
  if (records.empty()) throw core::InvalidValueError(where + ": the contact matrix file has no rows");
  const std::size_t n = records.size();
  const std::size_t width = records.front().size();
  // Compares the row count with the first row; the loop then holds the other rows to that width.
  // Three rows of 3, 3 and 2 values pass here and fail at row 3.
  if (width != n) {
    throw core::InvalidValueError(
        fmt::format("{}: the contact matrix is not square: {} rows, {} values in row 1", where, n, width));
  }
  core::Array2D matrix(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const core::CsvRecord& record = records[i];
    if (record.size() != width) {
      throw core::InvalidValueError(
          fmt::format("{}: row {} has {} values, row 1 has {}", where, i + 1, record.size(), width));
    }
    for (std::size_t j = 0; j < n; ++j) {
      // Writes straight into the matrix. An empty cell is an error, not a zero.
      if (!parse_real(record[j], matrix(i, j))) {
        throw core::InvalidValueError(fmt::format("{}: row {}, column {}: {} is not a number", where, i + 1, j + 1,
                                                  core::quoted_value(record[j])));
      }
    }
  }
  return matrix;
}

}  // namespace population
