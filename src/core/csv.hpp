#pragma once
// CSV text: records of fields, fields optionally in double quotes (a doubled quote inside a
// quoted field is one quote; quoted fields may hold commas and line breaks).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using CsvRecord = std::vector<std::string>;

// Splits CSV text into records. A trailing newline ends the last record; blank lines are
// skipped. Throws InvalidValueError ("<where>: ...") for an unterminated quoted field or
// text after a closing quote.
std::vector<CsvRecord> parse_csv(std::string_view text, const std::string& where = "CSV text");
// The same, one record at a time: `visit` gets each record as it is read (it may move the fields
// away), so a reader that keeps a few columns of a wide file never holds all of its fields.
// The errors are those of parse_csv.
void for_each_csv_record(std::string_view text, const std::string& where,
                         const std::function<void(CsvRecord& record)>& visit);

// Reads a whole file; throws FileNotFoundError "File <path> not found" when it is missing.
std::string read_text_file(const std::string& path);

// Quotes a field only when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view field);

// Writes `contents` to `path` atomically: a temporary file in the same folder (see
// core/temporary_files.hpp), then a rename. Throws RuntimeError "Cannot write <path>: <reason>".
void write_file_atomically(const std::string& path, std::string_view contents);

}  // namespace core
