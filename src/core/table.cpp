/*
 * Implements the table's column access, row selection, type conversion, CSV reading and writing,
 * and comparison. Cells read from CSV start as text, and a caller turns chosen columns into
 * numbers or dates in place before using the typed accessors on them. Code that walks the rows
 * takes the row count from the first column, so all columns must have equal length; set_column
 * checks this, while direct changes to the public map do not.
 */
#include "core/table.hpp"
#include "core/quoted_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/number_format.hpp"

namespace core {

std::size_t column_size(const Column& c) {
  return std::visit([](const auto& v) { return v.size(); }, c);
}

namespace {

// An absent column already throws in at(); the error here is for a column that exists but holds
// another type. The reference returned points into the table's own column.
template <typename T>
const T& typed(const Table& t, const std::string& name, const char* type_name) {
  const Column& c = t.columns.at(name);
  if (const T* v = std::get_if<T>(&c)) return *v;
  throw InvalidValueError("Column '" + name + "' does not hold " + type_name);
}

// Trims blanks and one leading plus itself because std::from_chars accepts neither. The final
// comparison demands that the whole text was used, so "1.5x" is refused although 1.5 was read from
// it.
bool parse_double(const std::string& text, double& out) {
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

const DateColumn& Table::dates(const std::string& name) const { return typed<DateColumn>(*this, name, "dates"); }
const NumberColumn& Table::numbers(const std::string& name) const {
  return typed<NumberColumn>(*this, name, "numbers");
}
const TextColumn& Table::texts(const std::string& name) const { return typed<TextColumn>(*this, name, "texts"); }
// Reuses the checks of the const overload; casting the const away is valid because this overload
// is only called on a non-const table.
NumberColumn& Table::numbers(const std::string& name) {
  return const_cast<NumberColumn&>(static_cast<const Table&>(*this).numbers(name));
}

void Table::set_column(const std::string& name, Column column) {
  std::size_t n = column_size(column);
  // A table's only column may be replaced by one of another length, since no other column has to
  // agree with it.
  bool replacing_only = columns.size() == 1 && columns.contains(name);
  if (!columns.empty() && !replacing_only && n != num_rows()) {
    throw InvalidValueError("Column '" + name + "' has " + std::to_string(n) + " rows, the table has " +
                            std::to_string(num_rows()));
  }
  columns.insert_or_assign(name, std::move(column));
}

// Positions may repeat or come in any order: {2, 0, 2} gives three rows. Column order and types
// are kept, and a position past the end throws std::out_of_range from at().
Table Table::take_rows(const std::vector<std::size_t>& rows) const {
  Table out;
  for (const auto& [name, column] : columns) {
    out.columns.insert_or_assign(name, std::visit(
                                           [&](const auto& v) -> Column {
                                             std::decay_t<decltype(v)> picked;
                                             picked.reserve(rows.size());
                                             for (std::size_t r : rows) picked.push_back(v.at(r));
                                             return picked;
                                           },
                                           column));
  }
  return out;
}

Table Table::sorted_by_dates(const std::string& name) const {
  const DateColumn& d = dates(name);
  // Sorts row positions instead of cells, so that one permutation is applied to every column and
  // rows stay together. With dates {3 May, 1 May, 3 May} the order becomes {1, 0, 2}.
  std::vector<std::size_t> order(d.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
  return take_rows(order);
}

void Table::convert_to_numbers(const std::string& name, const std::string& where) {
  Column& c = columns.at(name);
  // Makes a repeated conversion harmless: a column that already holds numbers is left as it is.
  if (std::holds_alternative<NumberColumn>(c)) return;
  const TextColumn* text = std::get_if<TextColumn>(&c);
  if (!text) throw InvalidValueError(where + ": column '" + name + "' cannot be read as numbers");
  // Filled apart from the column, so a bad cell throws with the text column still intact. The text
  // pointer refers into c and is dead once the assignment at the end replaces the content.
  NumberColumn values(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    const std::string& cell = (*text)[i];
    // Blank cells must be caught first, because parse_double refuses empty text. Rows in the
    // message count from 1 without the header.
    if (cell.find_first_not_of(" \t") == std::string::npos) {
      values[i] = std::nan("");
    } else if (!parse_double(cell, values[i])) {
      throw InvalidValueError(where + ": column '" + name + "', row " + std::to_string(i + 1) + ": " +
                              quoted_value(cell) + " is not a number");
    }
  }
  c = std::move(values);
}

// Works like convert_to_numbers, but has no branch for blank cells: parse_datetime alone decides,
// and whatever it does not read throws.
void Table::convert_to_dates(const std::string& name, const std::string& where) {
  Column& c = columns.at(name);
  if (std::holds_alternative<DateColumn>(c)) return;
  const TextColumn* text = std::get_if<TextColumn>(&c);
  if (!text) throw InvalidValueError(where + ": column '" + name + "' cannot be read as dates");
  DateColumn values(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    auto t = parse_datetime((*text)[i]);
    if (!t) {
      throw InvalidValueError(where + ": column '" + name + "', row " + std::to_string(i + 1) + ": " +
                              quoted_value((*text)[i]) + " is not a date");
    }
    values[i] = *t;
  }
  c = std::move(values);
}

namespace {

// Reads CSV with a header, keeping the columns for which `keep(name)` holds. Checks in the order
// of the whole-table reader: the file's syntax, an empty file, a ragged record, a repeated name.
template <typename Keep>
Table read_csv_table(std::string_view text, const std::string& where, Keep keep) {
  // a UTF-8 byte order mark is not part of the first column's name
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CsvRecord header;
  bool have_header = false;
  std::vector<std::size_t> kept;  // positions in the header
  std::vector<TextColumn> cells;
  std::size_t record_number = 1;
  // Only remembered, not thrown at once, so that a syntax error further down the file is still
  // reported ahead of it.
  std::string ragged;  // the first record whose length differs from the header's
  for_each_csv_record(text, where, [&](CsvRecord& record) {
    if (!have_header) {
      header = std::move(record);
      have_header = true;
      for (std::size_t c = 0; c < header.size(); ++c) {
        if (keep(header[c])) kept.push_back(c);
      }
      cells.resize(kept.size());
      return;
    }
    // The header was record 1, so the first data record is reported as record 2.
    ++record_number;
    if (!ragged.empty()) return;
    if (record.size() != header.size()) {
      ragged = where + ": record " + std::to_string(record_number) + " has " + std::to_string(record.size()) +
               " fields, the header has " + std::to_string(header.size());
      return;
    }
    // Each kept position occurs once, so a cell can be moved out of the record without being
    // needed again.
    for (std::size_t k = 0; k < kept.size(); ++k) cells[k].push_back(std::move(record[kept[k]]));
  });
  if (!have_header) throw InvalidValueError(where + ": the file is empty, a header line is required");
  if (!ragged.empty()) throw InvalidValueError(ragged);
  // Looks at every header name, including columns that are not kept. It has to come before the
  // table is filled, where insert_or_assign would let a later column silently replace an earlier
  // one of the same name. The views point into header, which must stay unchanged meanwhile.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : header) {
    if (!seen.insert(name).second) throw InvalidValueError(where + ": duplicate column name '" + name + "'");
  }
  Table table;
  for (std::size_t k = 0; k < kept.size(); ++k) table.columns.insert_or_assign(header[kept[k]], std::move(cells[k]));
  return table;
}

}  // namespace

Table Table::from_csv(std::string_view text, const std::string& where) {
  return read_csv_table(text, where, [](const std::string&) { return true; });
}

// The filter sees header names only, so the result follows the file's column order, not that of
// wanted.
Table Table::from_csv(std::string_view text, const std::string& where, const std::vector<std::string>& wanted) {
  return read_csv_table(text, where, [&](const std::string& name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  });
}

std::string Table::to_csv() const {
  std::string out;
  bool first = true;
  for (const auto& entry : columns) {
    if (!first) out += ',';
    out += csv_field(entry.first);
    first = false;
  }
  out += '\n';
  const std::size_t n = num_rows();
  for (std::size_t r = 0; r < n; ++r) {
    // Remembered to detect a row that added nothing. With two or more columns the comma already
    // makes the line non-empty, so this concerns single-column tables.
    const std::size_t row_start = out.size();
    first = true;
    for (const auto& entry : columns) {
      if (!first) out += ',';
      first = false;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DateColumn>) {
              out += format_datetime(v[r]);
            } else if constexpr (std::is_same_v<V, NumberColumn>) {
              // NaN leaves the field empty, which convert_to_numbers turns back into NaN.
              if (!std::isnan(v[r])) out += format_number(v[r]);
            } else {
              out += csv_field(v[r]);
            }
          },
          entry.second);
    }
    // a row whose only cell is empty would be a blank line, which readers skip: quote it
    if (out.size() == row_start) out += "\"\"";
    out += '\n';
  }
  return out;
}

// Column order counts, as do names and types. The size check comes first so that ib cannot run
// past b's last column.
bool operator==(const Table& a, const Table& b) {
  if (a.columns.size() != b.columns.size()) return false;
  auto ib = b.columns.begin();
  for (const auto& [name, column] : a.columns) {
    if (name != ib->first || column.index() != ib->second.index()) return false;
    if (const auto* x = std::get_if<NumberColumn>(&column)) {
      const auto& y = std::get<NumberColumn>(ib->second);
      if (x->size() != y.size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) {
        // Numbers are compared cell by cell because NaN differs from itself under ==; here two
        // empty cells count as equal.
        if (!((*x)[i] == y[i] || (std::isnan((*x)[i]) && std::isnan(y[i])))) return false;
      }
    } else if (column != ib->second) {
      return false;
    }
    ++ib;
  }
  return true;
}

}  // namespace core
