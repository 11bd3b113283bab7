/*
 * Turns JSON text into a core::TreeValue by letting the parser push events into a builder. Scalars
 * go straight to the innermost open container, while an object or array waits on a stack until its
 * end event hands it to its parent. The last value to close with nothing left open becomes the
 * root, which is moved out after the parse. Syntax errors and excess depth leave as exceptions
 * thrown from inside the events.
 */
#include "platform/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"

namespace platform {

namespace {

using core::TreeValue;

// Builds the tree straight from the parser's events, so no intermediate document is held and
// the depth limit applies before anything deep is built.
class TreeBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  TreeBuilder(const std::string& where, int max_depth) : where_(where), max_depth_(max_depth) {}

  bool null() override { return add(TreeValue()); }
  bool boolean(bool value) override { return add(TreeValue(value)); }
  bool number_integer(number_integer_t value) override { return add(TreeValue(static_cast<std::int64_t>(value))); }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports non-negative whole numbers here. 9223372036854775807 still fits and stays
    // an integer; 9223372036854775808 would wrap to a negative number in the cast, so it becomes a
    // double.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(TreeValue(static_cast<double>(value)));
    }
    return add(TreeValue(static_cast<std::int64_t>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override { return add(TreeValue(value)); }
  bool string(string_t& value) override { return add(TreeValue(value)); }
  bool binary(binary_t&) override { return add(TreeValue()); }

  bool start_object(std::size_t) override { return open(TreeValue(core::TreeMap())); }
  bool key(string_t& value) override {
    // Held until the member's value arrives, which may be after a whole nested container has
    // closed.
    keys_.back() = value;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(TreeValue(core::TreeList())); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix; keep "parse error at line ...".
    if (auto bracket = message.find("] "); message.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) {
      message = message.substr(bracket + 2);
    }
    // Throwing, not returning false, is what lets read_json_text ignore the result of sax_parse.
    throw core::InvalidValueError(where_ + ": " + message);
  }

  TreeValue result() { return std::move(root_); }

 private:
  bool open(TreeValue container) {
    // With max_depth 2, [[1]] passes and the third bracket of [[[1]]] throws, since 2 + 1 > 2.
    if (static_cast<int>(stack_.size()) + 1 > max_depth_) {
      throw core::InvalidValueError(where_ + ": the document nests deeper than " + std::to_string(max_depth_) +
                                    " levels");
    }
    stack_.push_back(std::move(container));
    // Arrays get an unused entry too, so keys_ and stack_ stay the same height and keys_.back()
    // belongs to stack_.back().
    keys_.emplace_back();
    return true;
  }

  bool close() {
    TreeValue done = std::move(stack_.back());
    // Both stacks are popped before add, so that the finished container lands in its parent under
    // the parent's pending key.
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  bool add(TreeValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (stack_.back().is_list()) {
      stack_.back().as_list().push_back(std::move(value));
    } else {
      stack_.back().as_map().insert_or_assign(keys_.back(), std::move(value));
    }
    return true;
  }

  const std::string& where_;
  int max_depth_;
  std::vector<TreeValue> stack_;
  std::vector<std::string> keys_;
  TreeValue root_;
};

}  // namespace

TreeValue read_json_text(std::string_view text, const std::string& where, int max_depth) {
  TreeBuilder builder(where, max_depth);
  nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result();
}

TreeValue read_json_file(const std::string& path, int max_depth) {
  return read_json_text(core::read_text_file(path), path, max_depth);
}

}  // namespace platform
