// Reading nodes into a caller's records: scalars as text and booleans,
// mappings with merge keys and duplicate-key checks, sequences, and the
// bounds on alias expansion and nesting.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/base.h"
#include "yaml/resolve.h"
#include "yaml/yaml.h"

namespace fq::yaml {

namespace {

constexpr size_t kLinearKeys = 16;

constexpr char kMergeProblem[] =
    "map merge requires map or sequence of maps as the value";

// Text read through aliases beyond this must stay within a multiple of the
// text read directly: each alias of a long text makes a copy of it.
constexpr size_t kAliasTextFloor = 16 << 20;
constexpr size_t kAliasTextFactor = 10;

constexpr char kExcessiveAliasing[] = "document contains excessive aliasing";

// The share of decoded values that may come from alias expansion: nearly all
// for small documents, falling to a tenth for large ones, so that a few
// kilobytes of aliases cannot expand into gigabytes of work.
double allowedAliasRatio(long decode_count) {
  constexpr long kLow = 400000;
  constexpr long kHigh = 4000000;
  if (decode_count <= kLow) {
    return 0.99;
  }
  if (decode_count >= kHigh) {
    return 0.10;
  }
  return 0.99 -
         0.89 * (static_cast<double>(decode_count - kLow) / (kHigh - kLow));
}

// Texts of 11 or more characters are cut to their first 7 and "...".
std::string cutValue(const std::string& v) {
  size_t chars = 0;
  size_t cut = v.size();
  for (size_t i = 0; i < v.size() && chars < 11; ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
      if (chars == 7) {
        cut = i;
      }
      ++chars;
    }
  }
  return chars >= 11 ? v.substr(0, cut) + "..." : v;
}

bool isMergeKey(const Node& k) {
  return k.kind == Kind::kScalar && k.value == "<<" &&
         (k.explicit_tag.empty() ? k.plain : k.explicit_tag == kMergeTag);
}

const Node& target(const Node& n) {
  return n.kind == Kind::kAlias ? *n.alias : n;
}

// The booleans that reading into a boolean accepts beyond true and false.
std::optional<bool> wordBool(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) {
      return true;
    }
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) {
      return false;
    }
  }
  return std::nullopt;
}

// Tags whose scalars carry a value other than text.
bool isTypedScalarTag(std::string_view tag) {
  return tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kTimestampTag;
}

// The key node of an earlier entry with the same text as entry i, or nullptr.
// Small mappings, nearly all of them, are searched without a hash table.
const Node* earlierKey(
    const Node& m, size_t i,
    std::unordered_map<std::string_view, const Node*>& first) {
  std::string_view key = target(*m.children[i]).value;
  if (m.children.size() > 2 * kLinearKeys) {
    auto [it, fresh] = first.try_emplace(key, m.children[i]);
    return fresh ? nullptr : it->second;
  }
  for (size_t j = 0; j < i; j += 2) {
    const Node& k = target(*m.children[j]);
    if (k.kind == Kind::kScalar && k.value == key) {
      return m.children[j];
    }
  }
  return nullptr;
}

// The earlier key that the key of entry i repeats, or nullptr; only scalar
// keys are compared. Called for every entry in order, so that first is
// complete.
const Node* duplicateOf(
    const Node& m, size_t i,
    std::unordered_map<std::string_view, const Node*>& first) {
  if (target(*m.children[i]).kind != Kind::kScalar) {
    return nullptr;
  }
  return earlierKey(m, i, first);
}

}  // namespace

bool Decoder::IsNull(const Node& n) {
  const Node& t = target(n);
  if (t.kind != Kind::kScalar) {
    return false;
  }
  return t.explicit_tag.empty() ? t.plain && isNullText(t.value)
                                : t.explicit_tag == kNullTag;
}

// Counts the value, follows an alias to its node, and calls read with the
// node to read; refuses when expansion or nesting goes too far.
template <class F>
bool Decoder::visit(const Node& n, F&& read) {
  if (stopped_) {
    return false;
  }
  ++decode_count_;
  if (alias_depth_ > 0) {
    ++alias_count_;
  }
  if (alias_count_ > 100 && decode_count_ > 1000 &&
      static_cast<double>(alias_count_) / decode_count_ >
          allowedAliasRatio(decode_count_)) {
    stop(kExcessiveAliasing);
    return false;
  }
  if (n.kind == Kind::kScalar && !countText(n.value.size())) {
    return false;
  }
  if (depth_ >= kMaxDepth) {
    stop("exceeded max depth of " + std::to_string(kMaxDepth));
    return false;
  }
  ++depth_;
  bool good = false;
  if (n.kind != Kind::kAlias) {
    good = read(n);
  } else if (!expanding_.insert(n.alias).second) {
    stop("anchor '" + n.value + "' value contains itself");
  } else {
    ++alias_depth_;
    good = visit(*n.alias, read);
    --alias_depth_;
    expanding_.erase(n.alias);
  }
  --depth_;
  return good;
}

bool Decoder::String(const Node& n, std::string& out) {
  return visit(n, [&](const Node& t) {
    if (t.kind != Kind::kScalar) {
      return refuse(t, "string");
    }
    if (!explicitTagFits(t) || IsNull(t)) {
      return false;
    }
    out = t.value;
    return true;
  });
}

bool Decoder::Bool(const Node& n, bool& out) {
  return visit(n, [&](const Node& t) {
    if (t.kind != Kind::kScalar) {
      return refuse(t, "bool");
    }
    if (!explicitTagFits(t) || IsNull(t)) {
      return false;
    }
    std::string_view tag = ShortTag(t);
    if (tag == kBoolTag) {
      out = t.value[0] == 't' || t.value[0] == 'T';
      return true;
    }
    std::optional<bool> word =
        isTypedScalarTag(tag) ? std::nullopt : wordBool(t.value);
    if (!word) {
      mismatch(t, "bool");
      return false;
    }
    out = *word;
    return true;
  });
}

bool Decoder::Mapping(const Node& n, std::string_view type, const EntryFn& fn) {
  return visit(n, [&](const Node& t) {
    if (t.kind != Kind::kMapping) {
      return refuse(t, type);
    }
    bool merges = false;
    for (size_t i = 0; i < t.children.size(); i += 2) {
      merges = merges || isMergeKey(*t.children[i]);
    }
    // Keys are remembered only where merged entries must yield to them.
    KeySet seen;
    return entries(t, merges ? &seen : nullptr, fn);
  });
}

bool Decoder::Sequence(const Node& n, std::string_view type, const ItemFn& fn) {
  return visit(n, [&](const Node& t) {
    if (t.kind != Kind::kSequence) {
      return refuse(t, type) || IsNull(t);
    }
    for (const Node* item : t.children) {
      if (stopped_) {
        return false;
      }
      fn(*item);
    }
    return true;
  });
}

// The error line for a value of the wrong shape; a null is no error, and a
// scalar's explicit tag must fit its text first.
bool Decoder::refuse(const Node& n, std::string_view type) {
  if (n.kind == Kind::kScalar && (!explicitTagFits(n) || IsNull(n))) {
    return false;
  }
  if (n.kind == Kind::kMapping && !uniqueKeys(n)) {
    return false;
  }
  mismatch(n, type);
  return false;
}

// A scalar tagged !!bool, !!int, !!float or !!timestamp must read as one (an
// integer does as a float); anything else stops the decoding.
bool Decoder::explicitTagFits(const Node& n) {
  std::string_view tag = n.explicit_tag;
  if (!isTypedScalarTag(tag)) {
    return true;
  }
  std::string_view resolved = resolvePlain(n.value, tag == kTimestampTag);
  if (resolved == tag || (tag == kFloatTag && resolved == kIntTag)) {
    return true;
  }
  stop("cannot decode " + std::string(resolved) + " `" + n.value + "` as a " +
       std::string(tag));
  return false;
}

// Counts the bytes of a scalar about to be read; each reading costs time
// and memory in proportion to them.
bool Decoder::countText(size_t bytes) {
  (alias_depth_ > 0 ? alias_text_ : direct_text_) += bytes;
  if (alias_text_ > kAliasTextFloor &&
      alias_text_ > kAliasTextFactor * direct_text_) {
    stop(kExcessiveAliasing);
    return false;
  }
  return true;
}

// A mapping reached through an alias is checked once, whatever the number
// of aliases: the check costs as much as the mapping is long.
bool Decoder::uniqueKeys(const Node& m) {
  if (alias_depth_ == 0) {
    return checkKeys(m);
  }
  auto [it, fresh] = checked_.try_emplace(&m, true);
  if (fresh) {
    it->second = checkKeys(m);
  }
  return it->second;
}

// Reports each key that repeats an earlier one of the same mapping, in
// document order, against its first definition.
bool Decoder::checkKeys(const Node& m) {
  std::unordered_map<std::string_view, const Node*> first;
  bool unique = true;
  for (size_t i = 0; i < m.children.size(); i += 2) {
    if (const Node* earlier = duplicateOf(m, i, first)) {
      duplicate(*m.children[i], *earlier);
      unique = false;
    }
  }
  return unique;
}

// Calls fn for each entry in document order. A repeated key is reported where
// it stands and its entry skipped, so that the problems of the other entries
// are still found; through aliases a mapping's repeats are reported once.
bool Decoder::entries(const Node& m, KeySet* seen, const EntryFn& fn) {
  bool report = alias_depth_ == 0 || checked_.count(&m) == 0;
  std::unordered_map<std::string_view, const Node*> first;
  const Node* merge = nullptr;
  bool unique = true;
  for (size_t i = 0; i + 1 < m.children.size() && !stopped_; i += 2) {
    const Node& k = *m.children[i];
    if (const Node* earlier = duplicateOf(m, i, first)) {
      unique = false;
      if (report) {
        duplicate(k, *earlier);
      }
      continue;
    }
    if (isMergeKey(k)) {
      merge = m.children[i + 1];
      continue;
    }
    std::string key;
    if (!String(k, key) || (seen && !seen->insert(key).second)) {
      continue;
    }
    fn(key, *m.children[i + 1], k.line);
  }
  if (alias_depth_ > 0) {
    checked_.try_emplace(&m, unique);
  }
  // Merged entries come last so that the mapping's own keys win; seen is set
  // whenever the mapping holds a merge key.
  if (merge && seen && !stopped_) {
    mergeFrom(*merge, *seen, fn);
  }
  return unique;
}

// A merge value is a mapping, or a sequence of mappings of which the earlier
// ones win.
void Decoder::mergeFrom(const Node& value, KeySet& seen, const EntryFn& fn) {
  visit(value, [&](const Node& t) {
    if (t.kind != Kind::kSequence) {
      return mergeMapping(t, seen, fn);
    }
    for (const Node* item : t.children) {
      visit(*item, [&](const Node& m) { return mergeMapping(m, seen, fn); });
    }
    return true;
  });
}

bool Decoder::mergeMapping(const Node& m, KeySet& seen, const EntryFn& fn) {
  if (m.kind != Kind::kMapping) {
    stop(kMergeProblem);
    return false;
  }
  return entries(m, &seen, fn);
}

void Decoder::duplicate(const Node& key, const Node& earlier) {
  lines_.push_back("line " + std::to_string(key.line) + ": mapping key " +
                   base::Quote(target(key).value) +
                   " already defined at line " + std::to_string(earlier.line));
}

void Decoder::mismatch(const Node& n, std::string_view type) {
  std::string value;
  if (n.kind == Kind::kScalar) {
    value = " `" + cutValue(n.value) + "`";
  }
  lines_.push_back("line " + std::to_string(n.line) + ": cannot unmarshal " +
                   std::string(ShortTag(n)) + value + " into " +
                   std::string(type));
}

void Decoder::stop(std::string problem) {
  if (!stopped_) {
    stopped_ = std::move(problem);
  }
}

Expected<void> Decoder::Finish() const {
  if (stopped_) {
    return Error("yaml: " + *stopped_);
  }
  if (lines_.empty()) {
    return {};
  }
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& line : lines_) {
    text += "\n  " + line;
  }
  return Error(text);
}

}  // namespace fq::yaml
