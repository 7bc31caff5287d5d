// YAML document reader: libyaml's event parser with our own tree builder that keeps mapping
// entries in document order (repeats included) and resolves scalars by the YAML 1.2 core schema.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace morvane::yaml {

struct Node;
class Unshared;

// A node of a document's tree, as its holders see it: read-only, however deep they look. Nodes are
// shared: an alias refers to the anchored node itself, it is not copied. Only Unshared changes a
// node, and only where no alias shows it.
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  const Node& operator*() const { return *node_; }
  const Node* operator->() const { return node_.get(); }
  const Node* get() const { return node_.get(); }
  explicit operator bool() const { return node_ != nullptr; }
  // The same node, not an equal one.
  friend bool operator==(const NodeRef&, const NodeRef&) = default;

 private:
  friend class Unshared;
  std::shared_ptr<Node> node_;
};

enum class NodeType { Scalar, Sequence, Mapping };

// What a scalar resolves to. Plain scalars follow the core schema (null, ~ and the empty scalar;
// true/false; decimal, 0o and 0x integers; floats, .inf and .nan); quoted and block scalars are
// strings; "!!str" and the non-specific "!" tag make a string; an application tag gives Tagged.
enum class ScalarKind { Null, Bool, Int, Float, String, Tagged };

struct Node {
  NodeType type = NodeType::Scalar;
  ScalarKind scalar_kind = ScalarKind::Null;  // scalars only
  std::string text;                           // scalars: the content after unescaping
  std::string tag;                            // the explicit tag, empty when none
  std::vector<NodeRef> items;                 // sequences
  std::vector<std::pair<NodeRef, NodeRef>> entries;  // mappings: document order, repeats kept
  size_t line = 0;                            // 1-based start of the node
  size_t column = 0;

  bool is_scalar() const { return type == NodeType::Scalar; }
  bool is_mapping() const { return type == NodeType::Mapping; }
  bool is_sequence() const { return type == NodeType::Sequence; }
  bool is_null() const { return is_scalar() && scalar_kind == ScalarKind::Null; }
  bool is_string() const { return is_scalar() && scalar_kind == ScalarKind::String; }
};

struct Error {
  std::string message;
  size_t line = 0;  // 1-based; 0 when unknown
  size_t column = 0;
  bool interrupted = false;  // the calling thread's interrupt check stopped the reading (Limits)

  // "message at line L column C" (the position only when known).
  std::string display() const;
};

struct Limits {
  // Collections nested in one another; the next level fails.
  size_t max_depth = 128;
  // Nodes of the document counted as if every alias were expanded; bounds the work of any walk
  // over the tree, so a small file of nested aliases cannot blow up.
  size_t max_nodes = 1'000'000;
  // %TAG directives before a document. libyaml checks each new handle against every earlier one, so
  // a file of directives alone parses in time that grows with their square; no document needs many.
  size_t max_tag_directives = 64;
  // Bytes of all the nodes' tags together, at most this many per byte of text plus
  // kTagBytesAllowance. libyaml gives every tagged node its own copy of the %TAG prefix its handle
  // stands for, so a long prefix named by many short nodes would otherwise make a tree far larger
  // than the text, built between two interrupt checks. The standard handles with their standard
  // prefixes never come near it: "!!" stands for 18 bytes, and a node tagged with it takes at least
  // 4 bytes of the text.
  size_t max_tag_bytes_per_byte = 8;
  // Bytes of all the scalars' texts, keys and values, counted as if every alias were expanded: at
  // most this many per byte of text plus kTextBytesAllowance. A scalar is one node however long it
  // is, so without it a few aliases of one long scalar would make a tree whose readers copy and
  // compare far more text than the file holds. No scalar's text is more than 1.5 times the bytes
  // that write it (an escape such as "\L" makes three bytes of two), so a file without aliases
  // never comes near the bound; the allowance leaves room for values shared through aliases.
  size_t max_text_bytes_per_byte = 2;
  // Runs the calling thread's interrupt check (util/interrupt.h) after every MiB of text handed to
  // the parser, also inside one long comment or scalar, which gives no event until its end, and
  // after every MiB of tags the parser builds; when it fires, the reading stops with
  // Error::interrupted.
  bool check_interrupt = false;
};

// What any text may spend on tags beyond Limits::max_tag_bytes_per_byte of its own bytes.
inline constexpr size_t kTagBytesAllowance = size_t{64} << 10;

// What any text may hold in its scalars, aliases expanded, beyond Limits::max_text_bytes_per_byte
// of its own bytes.
inline constexpr size_t kTextBytesAllowance = size_t{16} << 20;

// The bounds of the files a user writes, the project file of a run and the profiles file of a
// client: past them such a file does not parse. The reader runs the interrupt check as it goes.
inline constexpr Limits kUserFileLimits{
    .max_depth = 64, .max_nodes = 100'000, .max_tag_directives = 64, .check_interrupt = true};

// Reads a text that must hold exactly one YAML document. No document (an empty text, or only
// comments) and more than one document are errors, as are syntax errors, invalid UTF-8, an alias
// to an unknown or unfinished anchor and the limits above ("repetition limit exceeded", "recursion
// limit exceeded", "too many %TAG directives", "tag length limit exceeded", "text length limit
// exceeded"); so is a stop by the interrupt check. A directive past the limit stops the parser as
// soon as it is seen, at the latest after 16 KiB of text more (libyaml reads its input in such
// pieces); tags or text past theirs stop it at the node or alias that passes them.
Expected<NodeRef, Error> parse_document(std::string_view text, const Limits& limits = {});

// A document, and what its scalars (aliases expanded) left of the text bound of
// Limits::max_text_bytes_per_byte: a reader that keeps text made from the tree, beyond copies of
// its scalars, counts that text there, so the bound holds for what it keeps too.
struct Document {
  NodeRef root;
  size_t text_bytes_left = 0;
};

// parse_document, with what the text bound has left.
Expected<Document, Error> read_document(std::string_view text, const Limits& limits = {});

// A node of a document's tree that no alias shows, neither itself nor through an ancestor: the
// root (an anchor names its node only once the node is complete, so no alias can name the root),
// or a value that its entry's slot alone holds in a mapping that is itself Unshared. A reader done
// with an entry of such a mapping gives it up, so that what nothing else holds (the subtree, its
// tags and texts) is freed as the reading goes on, and no alias shows the change. Aliases are made
// only by the parse, so what is Unshared stays so. Valid while the document's tree is.
class Unshared {
 public:
  explicit Unshared(Document& document) : node_(document.root.node_.get()) {}

  const Node& operator*() const { return *node_; }
  const Node* operator->() const { return node_; }

  // The value of mapping entry `index` where its slot alone holds it; none where anything else
  // does too (an alias, or a reference the caller keeps). That is known only at the time of the
  // call: a reference to the value copied afterwards is not seen, and would show the entries
  // that the returned Unshared gives up, so none may be taken while it is in use.
  std::optional<Unshared> value(size_t index) const;

  // Gives up mapping entry `index`: its key and value become empty references, so no walk over
  // this mapping may come back to it, and whatever nothing else holds is freed.
  void give_up(size_t index);

 private:
  explicit Unshared(Node* node) : node_(node) {}
  Node* node_;
};

// Describes a node for "invalid type" texts: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map", or "tagged value `!foo`". The text
// shown is cut to its first 1,024 characters followed by "...", as a value in a log event is.
std::string describe(const Node& node);

}  // namespace morvane::yaml
