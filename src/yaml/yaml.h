// The YAML node layer: the first document of a text composed into nodes over
// libyaml's event parser, and a decoder that reads nodes into a caller's
// records while collecting the error lines that plan authors see.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/expected.h"

namespace fq::yaml {

// Deeper nesting is refused, both as written and as reached through aliases
// and merges: the decoder recurses, and no plan comes near it.
inline constexpr int kMaxDepth = 1000;

enum class Kind { kScalar, kSequence, kMapping, kAlias };

struct Node {
  Kind kind = Kind::kScalar;
  bool plain = false;  // a scalar written without quotes or block indicator
  int line = 0;        // 1-based line where the node starts
  // The tag written in the document in short form ("!!str", "!local"), or
  // empty; the non-specific tag "!" counts as none.
  std::string_view explicit_tag;
  std::string value;  // scalar text; for an alias, the anchor's name
  // Sequence items; for a mapping its keys and values alternating.
  std::vector<const Node*> children;
  const Node* alias = nullptr;  // for an alias, the anchored node
};

// The node's short tag: the explicit one, else "!!map", "!!seq", "!!str" for a
// quoted or block scalar, and for a plain scalar the type its text resolves to
// ("!!null", "!!bool", "!!int", "!!float", "!!timestamp", "!!merge" for "<<",
// else "!!str"). An alias has the tag of its node.
std::string_view ShortTag(const Node& n);

class Composer;

// The nodes of one document. Nodes point at each other, so a document moves
// but is never copied.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The top node, or nullptr when the text holds no document at all.
  const Node* root() const { return root_; }

  // Whether any node is an alias: only then can a reader meet a node twice.
  bool has_aliases() const { return has_aliases_; }

 private:
  friend class Composer;
  std::deque<Node> nodes_;
  std::deque<std::string> tags_;
  const Node* root_ = nullptr;
  bool has_aliases_ = false;
};

// Composes the first document of text; the lines after it are not read. Fails
// with "yaml: line N: <libyaml's problem>", "yaml: <problem>" when libyaml
// gives no line, "yaml: unknown anchor 'A' referenced" or
// "yaml: line N: exceeded max depth of 1000".
Expected<Document> Parse(std::string_view text);

// Reads nodes the way plan files are read. Type mismatches and duplicate keys
// are collected as lines in the order they are met. Some problems stop the
// decoding at once: excessive aliasing (too many values or too much text
// reached through aliases), nesting past kMaxDepth through aliases, a merge
// of something that is not a mapping, an anchor that contains itself, and an
// explicit tag that its text does not fit ("!!int abc").
// Each reading call returns whether it stored a value: a null, and a value
// refused with an error line, store nothing.
class Decoder {
 public:
  // key_line: the 1-based line of the entry's key.
  using EntryFn = std::function<void(const std::string& key, const Node& value,
                                     int key_line)>;
  using ItemFn = std::function<void(const Node& item)>;

  // Any scalar, as written; a mapping or sequence is a mismatch.
  bool String(const Node& n, std::string& out);

  // true/True/TRUE and false/False/FALSE unquoted; y, yes, on and n, no, off in
  // their lower, capitalised and upper forms, quoted or not.
  bool Bool(const Node& n, bool& out);

  // A mapping read as the record or map named type: calls fn for each entry
  // whose key reads as text, its own entries first, then those merged in by
  // "<<" under keys it does not hold yet. Entries with a null key are dropped.
  // A repeated key is reported in document order among the other problems
  // and its entry skipped; the other entries are still read, and false tells
  // that there was a repeat. Through aliases a mapping's repeats are reported
  // once.
  bool Mapping(const Node& n, std::string_view type, const EntryFn& fn);

  // A sequence read as the list named type: calls fn for each item in order.
  // A null is an empty list.
  bool Sequence(const Node& n, std::string_view type, const ItemFn& fn);

  // Whether the node, or the node its alias names, is a null scalar.
  static bool IsNull(const Node& n);

  // No error; the stopping problem as "yaml: <problem>"; or the collected
  // lines as "yaml: unmarshal errors:\n  <line>\n  <line>".
  Expected<void> Finish() const;

 private:
  using KeySet = std::unordered_set<std::string>;

  template <class F>
  bool visit(const Node& n, F&& read);
  bool refuse(const Node& n, std::string_view type);
  bool explicitTagFits(const Node& n);
  bool countText(size_t bytes);
  bool uniqueKeys(const Node& m);
  bool checkKeys(const Node& m);
  bool entries(const Node& m, KeySet* seen, const EntryFn& fn);
  void mergeFrom(const Node& value, KeySet& seen, const EntryFn& fn);
  bool mergeMapping(const Node& m, KeySet& seen, const EntryFn& fn);
  void duplicate(const Node& key, const Node& earlier);
  void mismatch(const Node& n, std::string_view type);
  void stop(std::string problem);

  std::vector<std::string> lines_;
  std::optional<std::string> stopped_;
  std::unordered_set<const Node*> expanding_;      // anchored nodes being read
  std::unordered_map<const Node*, bool> checked_;  // keys unique, by mapping
  int depth_ = 0;
  int alias_depth_ = 0;
  long decode_count_ = 0;
  long alias_count_ = 0;
  size_t direct_text_ = 0;
  size_t alias_text_ = 0;
};

}  // namespace fq::yaml
