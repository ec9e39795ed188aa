// Composes the first document of a YAML text into nodes from libyaml's
// events, without recursion: open collections sit on an explicit stack.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml.h>

#include "yaml/yaml.h"

namespace fq::yaml {

namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

// Owns one event from libyaml.
struct Event {
  yaml_event_t e{};

  ~Event() { yaml_event_delete(&e); }
};

std::string_view textOf(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s))
           : std::string_view();
}

// libyaml's problem and its line: for a token that never ends (a quoted
// text, a key) where it began, else where the parser met what it did not
// expect. A reader error (bad encoding, control characters) has no line.
Error syntaxError(const yaml_parser_t& p) {
  std::string where;
  if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
    bool began = p.error == YAML_SCANNER_ERROR && p.context;
    const yaml_mark_t& mark = began ? p.context_mark : p.problem_mark;
    where = "line " + std::to_string(mark.line + 1) + ": ";
  }
  const char* problem =
      p.problem ? p.problem : "unknown problem parsing YAML content";
  return Error("yaml: " + where + problem);
}

// Hands libyaml the text a line at a time. Its reader checks every byte it
// is given, so this keeps it from looking past the line the parser is on:
// the lines after the end of the first document are never read.
int readLine(void* data, unsigned char* buffer, size_t size,
             size_t* size_read) {
  auto* rest = static_cast<std::string_view*>(data);
  size_t n = std::min(size, rest->size());
  if (n == 0) {
    *size_read = 0;
    return 1;
  }
  if (const void* eol = std::memchr(rest->data(), '\n', n)) {
    n = static_cast<const char*>(eol) - rest->data() + 1;
  }
  std::memcpy(buffer, rest->data(), n);
  rest->remove_prefix(n);
  *size_read = n;
  return 1;
}

}  // namespace

class Composer {
 public:
  explicit Composer(std::string_view in) : rest_(in) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input(&parser_, readLine, &rest_);
    }
  }

  ~Composer() {
    if (ready_) {
      yaml_parser_delete(&parser_);
    }
  }

  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  Expected<Document> Run();

 private:
  // Whether the document is complete; an error ends the composing.
  Expected<bool> take(const yaml_event_t& e);
  Expected<void> open(const yaml_event_t& e, Kind kind,
                      const yaml_char_t* anchor, const yaml_char_t* tag);
  Expected<void> alias(const yaml_event_t& e);
  Node& add(const yaml_event_t& e, Kind kind, const yaml_char_t* anchor,
            const yaml_char_t* tag);
  std::string_view shortTag(std::string_view tag);
  void attach(const Node& n);

  std::string_view rest_;  // the text not yet handed to libyaml
  yaml_parser_t parser_{};
  bool ready_ = false;
  Document doc_;
  std::vector<Node*> open_;  // collections being filled, innermost last
  std::unordered_map<std::string, const Node*> anchors_;
};

Expected<Document> Composer::Run() {
  if (!ready_) {
    return Error("yaml: unknown problem parsing YAML content");
  }
  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser_, &ev.e)) {
      return syntaxError(parser_);
    }
    Expected<bool> done = take(ev.e);
    if (!done.ok()) {
      return done.error();
    }
    if (*done) {
      return std::move(doc_);
    }
  }
}

Expected<bool> Composer::take(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      return true;
    case YAML_SCALAR_EVENT: {
      Node& n = add(e, Kind::kScalar, e.data.scalar.anchor, e.data.scalar.tag);
      n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                     e.data.scalar.length);
      attach(n);
      return false;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      bool seq = e.type == YAML_SEQUENCE_START_EVENT;
      Expected<void> opened =
          seq ? open(e, Kind::kSequence, e.data.sequence_start.anchor,
                     e.data.sequence_start.tag)
              : open(e, Kind::kMapping, e.data.mapping_start.anchor,
                     e.data.mapping_start.tag);
      if (!opened.ok()) {
        return opened.error();
      }
      return false;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      const Node* n = open_.back();
      open_.pop_back();
      attach(*n);
      return false;
    }
    case YAML_ALIAS_EVENT: {
      Expected<void> made = alias(e);
      if (!made.ok()) {
        return made.error();
      }
      return false;
    }
    default:
      return false;
  }
}

Expected<void> Composer::open(const yaml_event_t& e, Kind kind,
                              const yaml_char_t* anchor,
                              const yaml_char_t* tag) {
  if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
    return Error("yaml: line " + std::to_string(e.start_mark.line + 1) +
                 ": exceeded max depth of " + std::to_string(kMaxDepth));
  }
  // Registered before its content, so an alias inside it finds it; the
  // decoder refuses such a node when it would contain itself.
  open_.push_back(&add(e, kind, anchor, tag));
  return {};
}

Expected<void> Composer::alias(const yaml_event_t& e) {
  std::string name(textOf(e.data.alias.anchor));
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    return Error("yaml: unknown anchor '" + name + "' referenced");
  }
  Node& n = add(e, Kind::kAlias, nullptr, nullptr);
  n.value = std::move(name);
  n.alias = it->second;
  doc_.has_aliases_ = true;
  attach(n);
  return {};
}

Node& Composer::add(const yaml_event_t& e, Kind kind, const yaml_char_t* anchor,
                    const yaml_char_t* tag) {
  Node& n = doc_.nodes_.emplace_back();
  n.kind = kind;
  n.line = static_cast<int>(e.start_mark.line) + 1;
  n.explicit_tag = shortTag(textOf(tag));
  if (anchor) {
    // A later anchor of the same name replaces the earlier one.
    anchors_[std::string(textOf(anchor))] = &n;
  }
  return n;
}

std::string_view Composer::shortTag(std::string_view tag) {
  if (tag.empty() || tag == "!") {
    return {};
  }
  std::string& kept = doc_.tags_.emplace_back();
  if (tag.substr(0, kLongTagPrefix.size()) == kLongTagPrefix) {
    kept = "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  } else {
    kept = tag;
  }
  return kept;
}

void Composer::attach(const Node& n) {
  if (open_.empty()) {
    doc_.root_ = &n;
  } else {
    open_.back()->children.push_back(&n);
  }
}

Expected<Document> Parse(std::string_view text) {
  return Composer(text).Run();
}

}  // namespace fq::yaml
