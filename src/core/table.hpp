#pragma once
// A column-oriented table with named, typed columns: date-times, doubles (NaN = empty) or
// texts (empty text = empty). Only the operations the system needs live here; joins and
// reindexing that belong to one stage live with that stage.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "core/ordered_map.hpp"

namespace core {

using DateColumn = std::vector<DateTime>;
using NumberColumn = std::vector<double>;
using TextColumn = std::vector<std::string>;
using Column = std::variant<DateColumn, NumberColumn, TextColumn>;

std::size_t column_size(const Column& c);

struct Table {
  OrderedMap<std::string, Column> columns;

  std::size_t num_rows() const { return columns.empty() ? 0 : column_size(columns.begin()->second); }
  std::size_t num_columns() const { return columns.size(); }
  bool has_column(const std::string& name) const { return columns.contains(name); }

  // Typed access; throws MissingKeyError for a missing column, InvalidValueError for another type.
  const DateColumn& dates(const std::string& name) const;
  const NumberColumn& numbers(const std::string& name) const;
  const TextColumn& texts(const std::string& name) const;
  NumberColumn& numbers(const std::string& name);

  // Adds or replaces a column; throws InvalidValueError when its length differs from the table's.
  void set_column(const std::string& name, Column column);

  // The rows at the given positions, in that order.
  Table take_rows(const std::vector<std::size_t>& rows) const;
  // Rows sorted by a date column, ascending and stable.
  Table sorted_by_dates(const std::string& name) const;

  // Converts a text column in place. Empty cells become NaN; any other unreadable cell
  // throws InvalidValueError naming `where`, the column and the row.
  void convert_to_numbers(const std::string& name, const std::string& where);
  void convert_to_dates(const std::string& name, const std::string& where);

  // Reads CSV text whose first record is the header; every column is text.
  // Throws InvalidValueError naming `where` for no header, a duplicate column name or a ragged row.
  static Table from_csv(std::string_view text, const std::string& where);
  // The same, holding only the header's columns named in `wanted` (in the file's order; a name the
  // header lacks is simply absent). The whole file is checked as above, with the same messages,
  // but the other columns' cells are never kept: a file with thousands of columns the caller
  // does not read costs little more than its size to go through.
  static Table from_csv(std::string_view text, const std::string& where, const std::vector<std::string>& wanted);
  // CSV with a header; numbers in shortest round-trip form (NaN empty), dates as YYYY-MM-DD
  // (with the time of day when it is not midnight), texts quoted when needed; a row whose only
  // cell is empty is written as "" so that it is not a blank line, which a reader skips.
  std::string to_csv() const;

  friend bool operator==(const Table& a, const Table& b);
};

}  // namespace core
