// YAML document reader over libyaml's event parser.
#include "yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "json/json.h"
#include "log/log.h"
#include "util/interrupt.h"

namespace morvane::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr const char* kTooManyDirectives = "too many %TAG directives";
constexpr size_t kBytesPerCheck = size_t{1} << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool is_int_text(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

ScalarKind resolve_plain(std::string_view s) {
  if (is_null_text(s)) return ScalarKind::Null;
  if (is_bool_text(s)) return ScalarKind::Bool;
  if (is_int_text(s)) return ScalarKind::Int;
  if (is_float_text(s)) return ScalarKind::Float;
  return ScalarKind::String;
}

// The kind of a scalar with an explicit tag, or nullptr-like failure text when the content does not
// fit a standard tag.
const char* resolve_tagged(std::string_view tag, std::string_view s, ScalarKind& kind) {
  if (tag == "!") {
    kind = ScalarKind::String;
    return nullptr;
  }
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) {
    kind = ScalarKind::Tagged;
    return nullptr;
  }
  std::string_view name = tag.substr(kTagPrefix.size());
  if (name == "str") {
    kind = ScalarKind::String;
  } else if (name == "null") {
    kind = ScalarKind::Null;
    if (!is_null_text(s)) return "invalid value for tag !!null";
  } else if (name == "bool") {
    kind = ScalarKind::Bool;
    if (!is_bool_text(s)) return "invalid value for tag !!bool";
  } else if (name == "int") {
    kind = ScalarKind::Int;
    if (!is_int_text(s)) return "invalid value for tag !!int";
  } else if (name == "float") {
    kind = ScalarKind::Float;
    if (!is_float_text(s) && !is_int_text(s)) return "invalid value for tag !!float";
  } else {
    kind = ScalarKind::Tagged;
  }
  return nullptr;
}

std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Parses the next event into this one, releasing the previous one.
  bool next(yaml_parser_t* parser) {
    clear();
    held_ = yaml_parser_parse(parser, &event_) != 0;
    return held_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void clear() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }
  yaml_event_t event_{};
  bool held_ = false;
};

// %TAG directives that the parser has taken in so far for the document it is starting. The count
// is read from the parser's own list of them (a member of its public structure that libyaml
// documents as internal): the directives come as no event until the document starts, by which
// time a file of them has been checked handle by handle against all the earlier ones.
size_t tag_directives_taken(const yaml_parser_t& parser) {
  return static_cast<size_t>(parser.tag_directives.top - parser.tag_directives.start);
}

// The handles "!" and "!!", which the parser adds to that list once a document starts.
constexpr size_t kDefaultTagHandles = 2;

// The text as libyaml asks for it, a raw buffer at a time. The parser asks for more wherever it
// has scanned what it holds, so the interrupt check here also runs inside a long comment or scalar,
// and the count of %TAG directives is looked at while they are still coming.
struct Input {
  std::string_view rest;
  const yaml_parser_t* parser = nullptr;
  const Limits* limits = nullptr;
  size_t unchecked = 0;
  bool interrupted = false;
  bool too_many_directives = false;

  static int read(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* in = static_cast<Input*>(data);
    // A reader error stops the parser.
    if (tag_directives_taken(*in->parser) > in->limits->max_tag_directives + kDefaultTagHandles) {
      in->too_many_directives = true;
      return 0;
    }
    if (in->limits->check_interrupt && in->unchecked >= kBytesPerCheck) {
      in->unchecked = 0;
      if (interrupt::requested()) {
        in->interrupted = true;
        return 0;
      }
    }
    const size_t n = std::min(size, in->rest.size());
    std::memcpy(buffer, in->rest.data(), n);
    in->rest.remove_prefix(n);
    in->unchecked += n;
    *size_read = n;
    return 1;
  }
};

class TreeBuilder {
 public:
  explicit TreeBuilder(const Limits& limits) : limits_(limits) {}

  Expected<Document, Error> run(std::string_view text) {
    Parser parser;
    if (!parser.ok()) return unexpected(Error{"cannot initialise the YAML parser"});
    Input input{text, parser.get(), &limits_};
    yaml_parser_set_input(parser.get(), &Input::read, &input);
    tag_budget_ = budget(text.size(), limits_.max_tag_bytes_per_byte, kTagBytesAllowance);
    text_budget_ = budget(text.size(), limits_.max_text_bytes_per_byte, kTextBytesAllowance);
    Event event;
    for (;;) {
      if (!event.next(parser.get())) {
        if (input.interrupted) return unexpected(Error{"interrupted", 0, 0, true});
        if (input.too_many_directives) return unexpected(Error{kTooManyDirectives});
        return unexpected(parser_error(*parser.get()));
      }
      if (!handle(*event)) return unexpected(std::move(error_));
      if (event->type == YAML_STREAM_END_EVENT) break;
      // Tags are built by the parser with no more text asked for: they get checks of their own.
      if (limits_.check_interrupt && tag_bytes_unchecked_ >= kBytesPerCheck) {
        tag_bytes_unchecked_ = 0;
        if (interrupt::requested()) return unexpected(Error{"interrupted", 0, 0, true});
      }
    }
    if (!root_) return unexpected(Error{"EOF while parsing a value"});
    return Document{root_, text_budget_ - text_bytes_};
  }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    NodeRef pending_key;  // mappings: the key waiting for its value
    std::string anchor;
    size_t nodes_before = 0;
    size_t text_before = 0;
    size_t child_height = 0;  // collection levels below this one, aliases expanded
  };
  struct Anchored {
    NodeRef node;
    size_t weight = 0;  // nodes of the anchored subtree, aliases expanded
    size_t text = 0;    // bytes of the anchored subtree's scalars, aliases expanded
    size_t height = 0;  // collection levels of the anchored subtree, aliases expanded
  };

  static Error parser_error(const yaml_parser_t& p) {
    Error e;
    e.message = p.problem ? p.problem : "YAML parser failure";
    if (p.context) {
      e.message += ' ';
      e.message += p.context;
    }
    if (p.error != YAML_READER_ERROR && p.error != YAML_MEMORY_ERROR) {
      e.line = p.problem_mark.line + 1;
      e.column = p.problem_mark.column + 1;
    }
    return e;
  }

  bool fail(std::string message, const yaml_mark_t& mark) {
    error_ = Error{std::move(message), mark.line + 1, mark.column + 1};
    return false;
  }

  // `per_byte` bytes for every byte of a text of `size` bytes, plus `allowance`; SIZE_MAX where
  // that does not fit.
  static size_t budget(size_t size, size_t per_byte, size_t allowance) {
    return size > (SIZE_MAX - allowance) / std::max<size_t>(per_byte, 1) ? SIZE_MAX : size * per_byte + allowance;
  }

  // Counts `bytes` against `budget`, of which `spent` is used so far; past it, fails with `message`.
  bool spend(size_t bytes, size_t budget, size_t& spent, const char* message, const yaml_mark_t& mark) {
    if (bytes > budget - spent) {
      spent = budget;
      return fail(message, mark);
    }
    spent += bytes;
    return true;
  }

  // Counts the text of a scalar, or of the subtree an alias repeats, against the text's budget.
  bool count_text(size_t bytes, const yaml_mark_t& mark) {
    return spend(bytes, text_budget_, text_bytes_, "text length limit exceeded", mark);
  }

  // Counts the tag a node comes with against the text's budget for tags.
  bool count_tag(std::string_view tag, const yaml_mark_t& mark) {
    if (!spend(tag.size(), tag_budget_, tag_bytes_, "tag length limit exceeded", mark)) return false;
    tag_bytes_unchecked_ += tag.size();
    return true;
  }

  bool count(size_t n, const yaml_mark_t& mark) {
    nodes_ = n > limits_.max_nodes - std::min(nodes_, limits_.max_nodes) ? limits_.max_nodes + 1 : nodes_ + n;
    if (nodes_ > limits_.max_nodes) return fail("repetition limit exceeded", mark);
    return true;
  }

  static std::shared_ptr<Node> make(NodeType type, const yaml_mark_t& mark) {
    auto node = std::make_shared<Node>();
    node->type = type;
    node->line = mark.line + 1;
    node->column = mark.column + 1;
    return node;
  }

  // Places a finished node (or an alias target) into its parent, or makes it the document.
  void attach(NodeRef node, size_t height) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    top.child_height = std::max(top.child_height, height);
    if (top.node->type == NodeType::Sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = NodeRef();
    }
  }

  bool handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT: {
        if (++documents_ > 1) return fail("more than one document", ev.start_mark);
        const auto& directives = ev.data.document_start.tag_directives;
        if (static_cast<size_t>(directives.end - directives.start) > limits_.max_tag_directives) {
          return fail(kTooManyDirectives, ev.start_mark);
        }
        return true;
      }
      case YAML_SCALAR_EVENT: return scalar(ev);
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(view(ev.data.alias.anchor));
        if (found == anchors_.end()) return fail("unknown anchor", ev.start_mark);
        // Depth counts aliases expanded, so no walk over the tree goes deeper than the limit.
        if (stack_.size() + found->second.height > limits_.max_depth) {
          return fail("recursion limit exceeded", ev.start_mark);
        }
        if (!count(found->second.weight, ev.start_mark)) return false;
        if (!count_text(found->second.text, ev.start_mark)) return false;
        attach(found->second.node, found->second.height);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        return start(make(NodeType::Sequence, ev.start_mark), view(ev.data.sequence_start.anchor),
                     view(ev.data.sequence_start.tag), ev.start_mark);
      case YAML_MAPPING_START_EVENT:
        return start(make(NodeType::Mapping, ev.start_mark), view(ev.data.mapping_start.anchor),
                     view(ev.data.mapping_start.tag), ev.start_mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        size_t height = frame.child_height + 1;
        // An anchor on a collection becomes usable once the collection is complete, so an alias
        // can never make the tree refer to itself.
        if (!frame.anchor.empty()) {
          anchors_[frame.anchor] =
              Anchored{NodeRef(frame.node), nodes_ - frame.nodes_before, text_bytes_ - frame.text_before, height};
        }
        attach(NodeRef(std::move(frame.node)), height);
        return true;
      }
      default: return true;
    }
  }

  bool start(std::shared_ptr<Node> node, std::string_view anchor, std::string_view tag, const yaml_mark_t& mark) {
    if (stack_.size() >= limits_.max_depth) return fail("recursion limit exceeded", mark);
    if (!count_tag(tag, mark)) return false;
    node->tag = std::string(tag);
    size_t before = nodes_;
    if (!count(1, mark)) return false;
    stack_.push_back(Frame{std::move(node), NodeRef(), std::string(anchor), before, text_bytes_, 0});
    return true;
  }

  bool scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    if (!count_tag(view(s.tag), ev.start_mark)) return false;
    auto node = make(NodeType::Scalar, ev.start_mark);
    node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
    node->tag = std::string(view(s.tag));
    if (!node->tag.empty()) {
      if (const char* problem = resolve_tagged(node->tag, node->text, node->scalar_kind)) {
        return fail(problem, ev.start_mark);
      }
    } else if (s.style == YAML_PLAIN_SCALAR_STYLE) {
      node->scalar_kind = resolve_plain(node->text);
    } else {
      node->scalar_kind = ScalarKind::String;
    }
    if (!count(1, ev.start_mark)) return false;
    if (!count_text(s.length, ev.start_mark)) return false;
    if (s.anchor) anchors_[std::string(view(s.anchor))] = Anchored{NodeRef(node), 1, s.length, 0};
    attach(NodeRef(std::move(node)), 0);
    return true;
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  // By name, the latest anchor of each. Ordered: the names are the file writer's, who could choose
  // them to share one hash (std::hash has a fixed, public seed) and make a hash table one chain that
  // every anchor and alias walks. std::less<> finds an alias's name without copying it.
  std::map<std::string, Anchored, std::less<>> anchors_;
  NodeRef root_;
  int documents_ = 0;
  size_t nodes_ = 0;
  size_t tag_budget_ = 0;  // bytes of tags the text may have built
  size_t tag_bytes_ = 0;
  size_t tag_bytes_unchecked_ = 0;  // since the last interrupt check
  size_t text_budget_ = 0;          // bytes of scalars the tree may hold, aliases expanded
  size_t text_bytes_ = 0;
  Error error_;
};

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Expected<Document, Error> read_document(std::string_view text, const Limits& limits) {
  TreeBuilder builder(limits);
  return builder.run(text);
}

std::optional<Unshared> Unshared::value(size_t index) const {
  const std::shared_ptr<Node>& held = node_->entries[index].second.node_;
  if (!held || held.use_count() != 1) return std::nullopt;
  return Unshared(held.get());
}

void Unshared::give_up(size_t index) {
  auto& [key, value] = node_->entries[index];
  key = NodeRef();
  value = NodeRef();
}

Expected<NodeRef, Error> parse_document(std::string_view text, const Limits& limits) {
  auto document = read_document(text, limits);
  if (!document) return unexpected(std::move(document).error());
  return std::move(document->root);
}

std::string describe(const Node& node) {
  switch (node.type) {
    case NodeType::Sequence: return "sequence";
    case NodeType::Mapping: return "map";
    case NodeType::Scalar: break;
  }
  switch (node.scalar_kind) {
    case ScalarKind::Null: return "unit value";
    case ScalarKind::Bool: {
      bool truth = node.text == "true" || node.text == "True" || node.text == "TRUE";
      return truth ? "boolean `true`" : "boolean `false`";
    }
    case ScalarKind::Int: return "integer `" + log::quoted_value(node.text) + "`";
    case ScalarKind::Float: return "floating point `" + log::quoted_value(node.text) + "`";
    case ScalarKind::String: return "string " + quote_text(log::quoted_value(node.text));
    case ScalarKind::Tagged: return "tagged value `" + log::quoted_value(node.tag) + "`";
  }
  return "value";
}

}  // namespace morvane::yaml
