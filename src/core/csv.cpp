/*
 * Reads CSV text in one forward pass, as a state machine that is either inside or outside quotes,
 * and quotes fields and writes files for output. The callback form does the scanning; the vector
 * form only collects what it hands over. The line counter serves the error messages, so it also
 * advances on newlines inside quoted fields.
 */
#include "core/csv.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/errors.hpp"
#include "core/temporary_files.hpp"

namespace core {

std::vector<CsvRecord> parse_csv(std::string_view text, const std::string& where) {
  std::vector<CsvRecord> records;
  for_each_csv_record(text, where, [&](CsvRecord& record) { records.push_back(std::move(record)); });
  return records;
}

// Errors surface during the scan, so visit may already have received earlier records when one is
// thrown.
void for_each_csv_record(std::string_view text, const std::string& where,
                         const std::function<void(CsvRecord& record)>& visit) {
  CsvRecord record;
  std::string field;
  bool in_quotes = false;
  bool field_was_quoted = false;
  bool record_has_content = false;
  std::size_t line = 1;

  auto end_field = [&] {
    record.push_back(std::move(field));
    // A moved-from string has unspecified contents, so it is cleared before the next field is
    // built.
    field.clear();
    field_was_quoted = false;
  };
  auto end_record = [&] {
    // A blank line makes every condition false and yields nothing, while a line holding only ""
    // yields one empty field and "a," yields two fields.
    if (record_has_content || !record.empty() || !field.empty() || field_was_quoted) {
      end_field();
      visit(record);
      record.clear();
    }
    record_has_content = false;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
          if (i + 1 < text.size() && text[i + 1] != ',' && text[i + 1] != '\n' && text[i + 1] != '\r') {
            throw InvalidValueError(where + ": unexpected text after a closing quote on line " + std::to_string(line));
          }
        }
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    switch (c) {
      case '"':
        if (!field.empty()) {
          throw InvalidValueError(where + ": quote inside an unquoted field on line " + std::to_string(line));
        }
        in_quotes = true;
        field_was_quoted = true;
        record_has_content = true;
        break;
      case ',':
        end_field();
        record_has_content = true;
        break;
      case '\r':
        // In CRLF the \r is skipped and the \n ends the record; a lone \r ends it itself.
        if (i + 1 < text.size() && text[i + 1] == '\n') break;
        [[fallthrough]];
      case '\n':
        end_record();
        ++line;
        break;
      default:
        field += c;
        record_has_content = true;
    }
  }
  if (in_quotes) throw InvalidValueError(where + ": unterminated quoted field at the end of the file");
  // Delivers a last record that has no newline after it.
  end_record();
}

std::string read_text_file(const std::string& path) {
  std::error_code ec;
  // With ec the check returns false instead of throwing, so a directory or a failed lookup ends as
  // FileNotFoundError.
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("File " + path + " not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("File " + path + " not found");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void write_file_atomically(const std::string& path, std::string_view contents) {
  TemporaryFile temporary(path);
  temporary.write(contents);
  temporary.rename_into_place();
}

}  // namespace core
