/*
 * Cuts expression text into tokens for the parser. The bytes are checked first, then one loop
 * looks at the character under the cursor and hands over to the scanner for names, numbers, text
 * literals or operators, each of which moves the cursor past what it read. The scanners share the
 * cursor, the line position and a stack of open brackets, which decides whether a line break
 * counts. The first problem found throws a CompilationException, so a token list is returned only
 * for text that was scanned to its end.
 */
#include "expr/lexer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "expr/errors.hpp"
#include "expr/parser.hpp"
#include "expr/text.hpp"

namespace expr {

void syntax_error(const std::string& message, const std::string& filename, int line, const char* kind) {
  throw CompilationException(EvalError(kind, fmt::format("{} ({}, line {})", message, filename, line)));
}

namespace {

// The reference language refuses longer decimal integer literals for the same reason we do:
// converting them costs time quadratic in their length.
constexpr std::size_t kMaxIntDigits = 4300;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// Line breaks are left out on purpose: run() must see them to count lines and to end a logical
// line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

class Lexer {
 public:
  Lexer(std::string_view text, const std::string& filename) : s_(text), filename_(filename) {}

  // A non-empty result ends with Newline, End; text holding only blanks, comments or line breaks
  // gives End alone.
  std::vector<Token> run() {
    check_bytes();
    bool line_start = true;
    while (pos_ < s_.size()) {
      // Indentation matters only where a logical line begins. Inside brackets, or after a
      // backslash continuation, leading blanks are free, and a line with nothing but blanks or a
      // comment is exempt.
      if (line_start && brackets_.empty()) {
        line_start = false;
        std::size_t p = pos_;
        while (p < s_.size() && is_blank(s_[p])) ++p;
        bool blank_line = p >= s_.size() || s_[p] == '\n' || s_[p] == '\r' || s_[p] == '#';
        if (!blank_line && p > pos_) fail("unexpected indent", "IndentationError");
      }
      char c = s_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == '\n' || c == '\r') {
        // A carriage return followed by a line feed is one line break; taking them separately
        // would count the line twice.
        pos_ += (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ? 2 : 1;
        if (brackets_.empty()) {
          // No Newline is pushed for leading or repeated empty lines, and none inside brackets:
          // "(a", line break, "+b)" scans as one line.
          if (!tokens_.empty() && tokens_.back().type != TokenType::Newline) push(TokenType::Newline, "");
          line_start = true;
        }
        ++line_;
        line_begin_ = pos_;
      } else if (c == '\\') {
        std::size_t p = pos_ + 1;
        if (p < s_.size() && (s_[p] == '\n' || s_[p] == '\r')) {
          pos_ = p + ((s_[p] == '\r' && p + 1 < s_.size() && s_[p + 1] == '\n') ? 2 : 1);
          ++line_;
          line_begin_ = pos_;
        } else {
          fail("unexpected character after line continuation character");
        }
      } else if (is_name_start(c)) {
        name_or_string();
      } else if (is_digit(c) || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
        number();
      } else if (c == '\'' || c == '"') {
        string_literal("");
      } else {
        op();
      }
    }
    // The innermost bracket still open is the one named, and the line reported is the last one
    // reached.
    if (!brackets_.empty()) fail(fmt::format("'{}' was never closed", brackets_.back()));
    if (!tokens_.empty() && tokens_.back().type != TokenType::Newline) push(TokenType::Newline, "");
    push(TokenType::End, "");
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& message, const char* kind = "SyntaxError") {
    syntax_error(message, filename_, line_, kind);
  }

  void check_bytes() {
    if (s_.size() > kMaxTextLength) {
      syntax_error(fmt::format("expression text is too long ({} bytes, at most {})", s_.size(), kMaxTextLength),
                   filename_, 1, "ValueError");
    }
    if (s_.find('\0') != std::string_view::npos) {
      syntax_error("source code string cannot contain null bytes", filename_, 1, "ValueError");
    }
    std::size_t bad = invalid_utf8_position(s_);
    if (bad != std::string_view::npos) {
      syntax_error(fmt::format("(unicode error) 'utf-8' codec can't decode byte 0x{:02x} in position {}",
                               static_cast<unsigned char>(s_[bad]), bad),
                   filename_, 1, "SyntaxError");
    }
  }

  // `start` is for callers that have already moved the cursor past the token; without it the
  // column is taken from the cursor. Columns count bytes from the line's beginning, starting at 0.
  // The returned reference holds only until the next push, which may move the vector's storage.
  Token& push(TokenType type, std::string text, std::size_t start = std::string_view::npos) {
    Token t;
    t.type = type;
    t.text = std::move(text);
    t.line = line_;
    t.column = static_cast<int>((start == std::string_view::npos ? pos_ : start) - line_begin_);
    tokens_.push_back(std::move(t));
    return tokens_.back();
  }

  void name_or_string() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    std::string word(s_.substr(start, pos_ - start));
    // Only a word of one or two characters directly touching a quote can be a prefix. Any other
    // word, as in "ab'x'", becomes a Name and the quote starts a literal of its own.
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && word.size() <= 2) {
      std::string prefix;
      // Setting bit 0x20 lowercases ASCII letters, so "Rf" and "rF" both read as "rf".
      for (char ch : word) prefix += static_cast<char>(ch | 0x20);
      if (prefix == "r" || prefix == "u" || prefix == "f" || prefix == "fr" || prefix == "rf") {
        string_literal(prefix, start);
        return;
      }
      if (prefix == "b" || prefix == "br" || prefix == "rb") fail("bytes literals are not supported");
    }
    push(TokenType::Name, std::move(word), start);
  }

  void number() {
    std::size_t start = pos_;
    bool real = false;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead before taking the exponent: the "e" belongs to the number only if a digit
      // follows, with or without a sign. In "1else" the cursor stays on the "e", and the keyword
      // is scanned next.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        real = true;
        pos_ = p;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      }
    }
    std::string literal(s_.substr(start, pos_ - start));
    check_number_end(literal, real);
    Token& t = push(TokenType::Number, literal, start);
    if (real) {
      // strtod gives infinity for a literal too large for a double, such as "1e999"; that is not
      // an error here.
      t.value = Value::real(std::strtod(literal.c_str(), nullptr));
      return;
    }
    // "007" is refused, while "0" and "000" pass because they hold no other digit. Reals have
    // returned already, so "00.5" is fine.
    if (literal.size() > 1 && literal[0] == '0' && literal.find_first_not_of('0') != std::string::npos) {
      fail("leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers");
    }
    // Tested before the conversion, whose cost is what the limit avoids: 4300 digits pass, 4301 do
    // not.
    if (literal.size() > kMaxIntDigits) {
      fail(fmt::format("Exceeds the limit ({} digits) for integer string conversion: value has {} digits",
                       kMaxIntDigits, literal.size()));
    }
    t.value = Value::integer(Int(literal));
  }

  // A number may touch a following keyword ("1if x else 2") but no other name: radix prefixes,
  // digit separators and imaginary literals are not part of this language.
  void check_number_end(const std::string& literal, bool real) {
    if (pos_ >= s_.size() || !is_name_char(s_[pos_])) return;
    char next = static_cast<char>(s_[pos_] | 0x20);
    // Tested before the keywords, so "0or x" is refused as a radix prefix while "1or x" passes.
    if (!real && literal.find_first_not_of('0') == std::string::npos && (next == 'x' || next == 'o' || next == 'b')) {
      fail("radix-prefixed integer literals are not supported");
    }
    // Compares the whole following word, not just its beginning: "1if" passes, but "1iffy" and
    // "1_000" do not.
    std::size_t end = pos_;
    while (end < s_.size() && is_name_char(s_[end])) ++end;
    std::string_view word = s_.substr(pos_, end - pos_);
    static constexpr std::string_view kTouching[] = {"and", "else", "for", "if", "in", "is", "not", "or"};
    for (std::string_view k : kTouching) {
      if (word == k) return;
    }
    fail("invalid decimal literal");
  }

  // Expects the cursor on the opening quote; `start` points at the prefix when there is one. The
  // token's text is the literal as written, prefix and quotes included, and its value is the
  // processed content.
  void string_literal(const std::string& prefix, std::size_t start = std::string_view::npos) {
    if (start == std::string_view::npos) start = pos_;
    bool raw = prefix.find('r') != std::string::npos;
    bool formatted = prefix.find('f') != std::string::npos;
    char quote = s_[pos_];
    // Three quotes in a row would otherwise read as an empty literal followed by the start of
    // another.
    if (pos_ + 2 < s_.size() && s_[pos_ + 1] == quote && s_[pos_ + 2] == quote) {
      fail("triple-quoted text literals are not supported");
    }
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r') {
        fail(fmt::format("unterminated string literal (detected at line {})", line_));
      }
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) fail(fmt::format("unterminated string literal (detected at line {})", line_));
      char e = s_[pos_ + 1];
      if (e == '\n' || e == '\r') {
        // A backslash at the end of a line continues the literal on the next one.
        pos_ += (e == '\r' && pos_ + 2 < s_.size() && s_[pos_ + 2] == '\n') ? 3 : 2;
        // A raw literal keeps the backslash and the break, written as a single line feed whatever
        // the source used; other literals drop both.
        if (raw) out += "\\\n";
        ++line_;
        line_begin_ = pos_;
        continue;
      }
      // Copies the backslash with the byte after it, so an escaped quote does not end the literal.
      // Formatted literals keep their escapes unprocessed too.
      if (raw || formatted) {
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
      escape(out);
    }
    Token& t =
        push(formatted ? TokenType::FString : TokenType::String, std::string(s_.substr(start, pos_ - start)), start);
    // May throw, but pushes no token, so `t` still refers to the token just added.
    if (formatted) check_fstring(out);
    t.value = Value::text(std::move(out));
  }

  // Processes the escape at s_[pos_] (a backslash) and appends its character.
  void escape(std::string& out) {
    char e = s_[pos_ + 1];
    // Moves past the backslash and the escape letter, so the digits of a numeric escape are read
    // from the cursor on.
    pos_ += 2;
    // Needs exactly `digits` hex digits and fails on fewer: "\x41" gives 4*16+1 = 65, the letter
    // A.
    auto hex = [&](int digits) {
      char32_t cp = 0;
      for (int k = 0; k < digits; ++k) {
        if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
          fail(fmt::format("(unicode error) 'unicodeescape' codec can't decode bytes: truncated \\{}{} escape", e,
                           std::string(static_cast<std::size_t>(digits), 'X')));
        }
        char h = s_[pos_++];
        cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return cp;
    };
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out += e;
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        append_utf8(out, hex(2));
        return;
      case 'u':
        append_utf8(out, hex(4));
        return;
      case 'U': {
        char32_t cp = hex(8);
        // Eight hex digits can exceed the last Unicode code point, which two or four digits
        // cannot.
        if (cp > 0x10FFFF) fail("(unicode error) 'unicodeescape' codec can't decode bytes: illegal Unicode character");
        append_utf8(out, cp);
        return;
      }
      case 'N':
        fail("named Unicode escapes are not supported");
      default:
        break;
    }
    // Octal takes one to three digits and stops at the first other character: "\101" gives
    // (1*8+0)*8+1 = 65.
    if (e >= '0' && e <= '7') {
      char32_t cp = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k) {
        cp = cp * 8 + static_cast<char32_t>(s_[pos_++] - '0');
      }
      append_utf8(out, cp);
      return;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    // Steps back onto the escaped character and copies its whole code point, since `e` may be only
    // the first byte of several.
    pos_ -= 1;
    std::size_t i = pos_;
    next_code_point(s_, i);
    out.append(s_.substr(pos_, i - pos_));
    pos_ = i;
  }

  // Formatted literals are refused by every whitelist; they are only checked for balanced fields.
  void check_fstring(const std::string& body) {
    int depth = 0;
    std::size_t field_start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      // Doubled braces stand for a literal brace only outside a field. Inside one, each brace
      // counts by itself, so "{x:{w}}" closes two levels.
      if (depth == 0 && c == '{' && i + 1 < body.size() && body[i + 1] == '{') {
        ++i;
      } else if (depth == 0 && c == '}' && i + 1 < body.size() && body[i + 1] == '}') {
        ++i;
      } else if (c == '{') {
        if (depth++ == 0) field_start = i + 1;
      } else if (c == '}') {
        if (depth == 0) fail("f-string: single '}' is not allowed");
        // A field is empty when the first character after its opening that is neither space nor
        // tab is the closing brace. In "{ }" the search from 1 finds the brace at 2, which is `i`;
        // in "{a}" it finds 1, before `i`. Only outermost fields are tested.
        if (--depth == 0 && body.find_first_not_of(" \t", field_start) >= i) {
          fail("f-string: empty expression not allowed");
        }
      }
    }
    if (depth != 0) fail("f-string: expecting '}'");
  }

  // Tries three characters, then two, then one, so "**=" is a single token and "**" is not read as
  // two "*". Near the end substr returns a shorter piece, which cannot match.
  void op() {
    static constexpr std::string_view kThree[] = {"...", "**=", "//=", ">>=", "<<="};
    static constexpr std::string_view kTwo[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=", ":=", "->",
                                                "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@="};
    static constexpr std::string_view kOne = "+-*/%@&|^~<>()[]{},:.;=";
    std::size_t start = pos_;
    for (std::string_view t : kThree) {
      if (s_.substr(pos_, 3) == t) {
        pos_ += 3;
        push(TokenType::Op, std::string(t), start);
        return;
      }
    }
    for (std::string_view t : kTwo) {
      if (s_.substr(pos_, 2) == t) {
        pos_ += 2;
        push(TokenType::Op, std::string(t), start);
        return;
      }
    }
    char c = s_[pos_];
    if (kOne.find(c) == std::string_view::npos) {
      // Names are ASCII only, so an accented letter outside a literal or comment ends up here. The
      // whole code point is decoded to show the character rather than its first byte.
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t i = pos_;
        char32_t cp = next_code_point(s_, i);
        fail(fmt::format("invalid character '{}' (U+{:04X})", std::string(s_.substr(pos_, i - pos_)),
                         static_cast<unsigned>(cp)));
      }
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        fail(fmt::format("invalid non-printable character U+{:04X}", static_cast<unsigned>(c)));
      }
      fail("invalid syntax");
    }
    ++pos_;
    if (c == '(' || c == '[' || c == '{') {
      // The stack depth is capped at kMaxNesting, so text with deeper brackets fails here, before
      // the parser sees any token.
      if (brackets_.size() >= static_cast<std::size_t>(kMaxNesting)) fail("too many nested parentheses");
      brackets_.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets_.empty()) fail(fmt::format("unmatched '{}'", c));
      char open = brackets_.back();
      char expected = open == '(' ? ')' : (open == '[' ? ']' : '}');
      // Brackets must close in reverse order of opening: in "(a]" the top of the stack is "(", so
      // ")" is expected and "]" fails.
      if (c != expected) {
        fail(fmt::format("closing parenthesis '{}' does not match opening parenthesis '{}'", c, open));
      }
      brackets_.pop_back();
    }
    push(TokenType::Op, std::string(1, c), start);
  }

  std::string_view s_;
  // Held by reference, as the text is by view: both must outlive the Lexer.
  const std::string& filename_;
  std::size_t pos_ = 0;
  // Offset of the current line's first byte. It must move with every change of line_, or columns
  // would be measured from an earlier line.
  std::size_t line_begin_ = 0;
  int line_ = 1;
  // Holds opening brackets only, innermost last; a matching close removes one, and empty means the
  // scan is at the top level.
  std::vector<char> brackets_;
  std::vector<Token> tokens_;
};

}  // namespace

// Each call uses a Lexer of its own, because run() gives its token list away and leaves the cursor
// at the end.
std::vector<Token> tokenize(std::string_view text, const std::string& filename) { return Lexer(text, filename).run(); }

}  // namespace expr
