// The YAML document as plain data. yaml-cpp's parser reports events; they are collected into a
// small graph of nodes (an alias points at its anchored node, nothing is copied), which is then
// converted into the tree with the node, text and depth limits. YAML::LoadAll is not used: on
// some malformed streams (one starting with ",") it returns empty documents without end.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "core/quoted_list.hpp"
#include "platform/yaml_reader.hpp"

namespace platform {

namespace {

using core::TreeValue;

// The long form that the "!!" shorthand expands to: "!!int" arrives as this prefix followed by
// "int".
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

// Prefixes messages with the source and line; a line of 0 means the position is unknown and is
// left out.
std::string place(const std::string& where, int line) {
  return line > 0 ? where + ": line " + std::to_string(line) : where;
}

// One node of the parsed graph. Children are borrowed pointers into the builder's storage, and
// aliases let several parents share a node or a node contain itself, so a walk over them needs
// limits.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;
  std::string text;
  int line = 0;
  std::vector<const YamlNode*> children;  // a map's keys and values alternate
};

// Collects one document's events into nodes owned by the builder.
class NodeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(YamlNode::Kind::Null, mark, ""), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(mark, "the referenced anchor is not defined");
    }
    // Attaches the anchored node itself, so its subtree is stored once however often it is named;
    // the repetition is paid for during conversion.
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode* node = make(YamlNode::Kind::Scalar, mark, tag);
    node->text = value;
    add(node, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(YamlNode::Kind::Sequence, mark, tag), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(YamlNode::Kind::Map, mark, tag), anchor);
  }
  void OnMapEnd() override { close(); }

  const YamlNode* root() const { return root_; }

 private:
  YamlNode* make(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag) {
    // Nodes are allocated one by one because anchors_, open_ and children keep raw pointers, which
    // must stay valid while the vector grows.
    nodes_.push_back(std::make_unique<YamlNode>());
    YamlNode* node = nodes_.back().get();
    node->kind = kind;
    node->tag = tag;
    // Marks count lines from zero, messages from one; 0 is left to mean no position.
    node->line = mark.is_null() ? 0 : mark.line + 1;
    return node;
  }
  void add(YamlNode* node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    attach(node);
  }
  // Places a node under the innermost open collection, or makes it the root when none is open. For
  // a map, keys and values arrive in turn, which gives the alternating children that mapping
  // relies on.
  void attach(const YamlNode* node) {
    if (open_.empty()) {
      root_ = node;
    } else {
      open_.back()->children.push_back(node);
    }
  }
  void open(YamlNode* node, YAML::anchor_t anchor) {
    // Registered at once, so an alias inside the node itself refers to it (a cycle the
    // conversion's depth limit stops).
    add(node, anchor);
    open_.push_back(node);
  }
  void close() {
    if (!open_.empty()) open_.pop_back();
  }

  // Owns the nodes; the pointer from root() is good for the builder's lifetime.
  std::vector<std::unique_ptr<YamlNode>> nodes_;
  std::map<YAML::anchor_t, YamlNode*> anchors_;
  std::vector<YamlNode*> open_;
  const YamlNode* root_ = nullptr;
};

// Walks the node graph and builds the tree, expanding aliases into full copies. The node and text
// totals run across the whole document, while depth is passed down the recursion, so one converter
// serves one document.
class Converter {
 public:
  Converter(const std::string& where, const YamlLimits& limits) : where_(where), limits_(limits) {}

  TreeValue convert(const YamlNode& node, int depth) {
    // Counts visits, not distinct nodes. A list of 10 scalars that appears 10 times in an outer
    // list costs 1 + 10 * (1 + 10) = 111, though the graph stores just 12 nodes.
    if (++nodes_ > limits_.max_nodes) {
      throw core::InvalidValueError(place(where_, node.line) + ": the document expands to more than " +
                                    std::to_string(limits_.max_nodes) +
                                    " values (aliases repeated too often, or too large)");
    }
    TreeValue out;
    switch (node.kind) {
      case YamlNode::Kind::Scalar:
        count_text(node.text.size(), node.line);
        out = scalar(node);
        break;
      case YamlNode::Kind::Sequence:
        check_collection_tag(node, "seq");
        // Checked before descending, which is what ends the recursion when a collection contains
        // itself through an alias.
        enter(depth, node.line);
        out = sequence(node, depth);
        break;
      case YamlNode::Kind::Map:
        check_collection_tag(node, "map");
        enter(depth, node.line);
        out = mapping(node, depth);
        break;
      case YamlNode::Kind::Null:
        break;
    }
    // Set last because the assignments above replace the whole value, including any line it
    // carried.
    out.set_line(node.line);
    return out;
  }

 private:
  // Aliases repeat their whole subtree, so a few bytes of document can name gigabytes of text.
  void count_text(std::size_t size, int line) {
    text_bytes_ += size;
    if (text_bytes_ > limits_.max_text_bytes) {
      throw core::InvalidValueError(place(where_, line) + ": the document expands to more than " +
                                    std::to_string(limits_.max_text_bytes) +
                                    " characters of text (aliases repeated too often, or too large)");
    }
  }

  void enter(int depth, int line) const {
    // The root has depth 0. With max_depth 2, a list in a list passes (1 + 1 = 2) and a third
    // level throws; scalars are not checked, so they may sit inside the deepest allowed list.
    if (depth + 1 > limits_.max_depth) {
      throw core::InvalidValueError(place(where_, line) + ": the document nests deeper than " +
                                    std::to_string(limits_.max_depth) + " levels");
    }
  }

  [[noreturn]] void refuse_tag(const std::string& tag, int line) const {
    throw core::InvalidValueError(place(where_, line) + ": could not determine a constructor for the tag '" + tag +
                                  "'");
  }

  void check_collection_tag(const YamlNode& node, const char* kind) const {
    const std::string& tag = node.tag;
    // yaml-cpp gives "?" or an empty tag for an untagged collection and "!" for the bare
    // non-specific tag. A core tag must name the matching kind, so "!!map" on a sequence is
    // refused.
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + kind) return;
    refuse_tag(tag, node.line);
  }

  // Chooses the type of a scalar from its tag, and from its text where the tag leaves that open.
  // An explicit core tag does not force a conversion: the text is resolved as if plain, and the
  // result must already be of the named type.
  TreeValue scalar(const YamlNode& node) const {
    const std::string& tag = node.tag;
    const std::string& text = node.text;
    const int line = node.line;
    // yaml-cpp marks quoted scalars with "!", so "12" in quotes stays text and is never resolved
    // to a number.
    if (tag == "!" || tag == std::string(kTagPrefix) + "str") return TreeValue(text);
    if (tag == "?" || tag.empty()) return resolve_plain_scalar(text, where_, line);
    if (tag.rfind(kTagPrefix, 0) == 0) {
      const std::string kind = tag.substr(std::string(kTagPrefix).size());
      TreeValue v = resolve_plain_scalar(text, where_, line);
      const bool fits = (kind == "null" && v.is_null()) || (kind == "bool" && v.is_bool()) ||
                        (kind == "int" && v.is_int()) || (kind == "float" && v.is_number()) ||
                        (kind == "timestamp" && (v.is_date() || v.is_datetime()));
      // A whole number under "!!float" is the one case that is converted: if 3 resolves to an
      // integer, it is stored as 3.0.
      if (fits) return kind == "float" && v.is_int() ? TreeValue(static_cast<double>(v.as_int())) : v;
      // A known type with unsuitable text is reported as a bad value, such as "!!int" on text that
      // does not resolve to an integer. Other names under the prefix fall through and are refused
      // as unknown tags.
      if (kind == "null" || kind == "bool" || kind == "int" || kind == "float" || kind == "timestamp") {
        throw core::InvalidValueError(place(where_, line) + ": " + core::quoted_value(text) + " is not a valid " +
                                      kind);
      }
    }
    refuse_tag(tag, line);
  }

  TreeValue sequence(const YamlNode& node, int depth) {
    core::TreeList list;
    list.reserve(node.children.size());
    for (const YamlNode* item : node.children) list.push_back(convert(*item, depth + 1));
    return TreeValue(std::move(list));
  }

  std::string key_text(const YamlNode& key, int depth) {
    if (key.kind == YamlNode::Kind::Map || key.kind == YamlNode::Kind::Sequence) {
      throw core::InvalidValueError(place(where_, key.line) + ": a mapping key must be a scalar");
    }
    // Keys pass through convert too, so they count towards the node and text limits and obey their
    // tags. Keys that yield the same text become one entry.
    return convert(key, depth + 1).to_text();
  }

  static bool is_merge_key(const YamlNode& key) {
    // Needs an untagged, plain "<<"; a quoted one arrives with the tag "!" and is an ordinary key.
    return key.kind == YamlNode::Kind::Scalar && (key.tag == "?" || key.tag.empty()) && key.text == "<<";
  }

  // Gathers the entries into two lists first, so that a map's own keys win wherever "<<" stands
  // among them. For "<<: [{a: 1}, {a: 2, b: 3}]" with its own "b: 4", merged holds a=2, b=3, a=1
  // and own holds b=4, which gives a=1, b=4.
  TreeValue mapping(const YamlNode& node, int depth) {
    // Entries merged in with "<<" come first and lose to the map's own keys; of several merged
    // maps, the earlier one wins.
    std::vector<std::pair<std::string, TreeValue>> merged;
    std::vector<std::pair<std::string, TreeValue>> own;
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const YamlNode& key = *node.children[i];
      const YamlNode& value = *node.children[i + 1];
      if (is_merge_key(key)) {
        // The merged value is converted like any other, so its nodes, text and depth are charged
        // even where its entries are later overridden.
        TreeValue source = convert(value, depth + 1);
        std::vector<const core::TreeMap*> maps;
        if (source.is_map()) {
          maps.push_back(&source.as_map());
        } else if (source.is_list()) {
          for (const auto& item : source.as_list()) {
            if (!item.is_map()) merge_error(node.line);
            maps.push_back(&item.as_map());
          }
        } else {
          merge_error(node.line);
        }
        // Walks backwards because later insertions overwrite: the first map of the list is added
        // last and wins.
        for (auto m = maps.rbegin(); m != maps.rend(); ++m) {
          // Entries are copied since maps points into source, which is destroyed at the end of
          // this pass.
          for (const auto& entry : **m) merged.emplace_back(entry.first, entry.second);
        }
        continue;
      }
      std::string text = key_text(key, depth);
      own.emplace_back(std::move(text), convert(value, depth + 1));
    }
    core::TreeMap map;
    for (auto& [key, value] : merged) map.insert_or_assign(key, std::move(value));
    // Must follow the merged entries, as insert_or_assign lets the later value win; the same rule
    // makes the last of repeated own keys count.
    for (auto& [key, value] : own) map.insert_or_assign(key, std::move(value));
    return TreeValue(std::move(map));
  }

  [[noreturn]] void merge_error(int line) const {
    throw core::InvalidValueError(place(where_, line) + ": expected a mapping or list of mappings for merging");
  }

  // Held by reference, like limits_, so the caller's objects must outlive the converter.
  const std::string& where_;
  const YamlLimits& limits_;
  std::size_t nodes_ = 0;
  std::size_t text_bytes_ = 0;
};

}  // namespace

// Works in two phases: parsing into a node graph, where syntax errors surface, then conversion,
// where the limits apply. The builder has to stay alive through the second phase because it owns
// the nodes.
TreeValue read_yaml_text(std::string_view text, const std::string& where, const YamlLimits& limits) {
  std::istringstream stream{std::string(text)};
  NodeBuilder builder;
  bool has_document = false;
  try {
    YAML::Parser parser(stream);
    has_document = parser.HandleNextDocument(builder);
    if (has_document) {
      // A separate builder keeps a further document from replacing the first one's root. Asking
      // for it also makes the parser look past the first document, so malformed text after it is
      // reported.
      NodeBuilder second;
      if (parser.HandleNextDocument(second)) {
        throw core::InvalidValueError(where + ": expected a single document in the stream");
      }
    }
  } catch (const YAML::Exception& e) {
    const std::string at = e.mark.is_null() ? where
                                            : where + ": line " + std::to_string(e.mark.line + 1) + ", column " +
                                                  std::to_string(e.mark.column + 1);
    // yaml-cpp's own recursion guard stops a deeply nested document with the words "bad file";
    // it is the nesting limit met early, and says so like the conversion's limit below
    if (dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr) {
      throw core::InvalidValueError(at + ": the document nests deeper than " + std::to_string(limits.max_depth) +
                                    " levels");
    }
    // Prefers msg because what() already includes yaml-cpp's own position, which would repeat the
    // one in at.
    throw core::InvalidValueError(at + ": " + (e.msg.empty() ? std::string(e.what()) : e.msg));
  }
  // An empty stream is a null value, not an error.
  if (!has_document || builder.root() == nullptr) return TreeValue();
  Converter converter(where, limits);
  return converter.convert(*builder.root(), 0);
}

TreeValue read_yaml_file(const std::string& path, const YamlLimits& limits) {
  return read_yaml_text(core::read_text_file(path), path, limits);
}

}  // namespace platform
