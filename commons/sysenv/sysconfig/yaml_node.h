// The configuration file as a node tree of our own. The YAML library only parses; the tree keeps
// what editing and writing the file back needs and the library's nodes cannot carry: each
// scalar's resolved tag and quoting, mapping entries in file order, anchors and aliases.
//
// Shape: a document node whose first child is the top node. A mapping's children are its entries
// flattened as name, value, name, value...; a sequence's children are its items; an alias has no
// children and points at its anchored node.
//
// Tags are resolved as the YAML core schema does for plain scalars ("!!null", "!!bool", "!!int",
// "!!float", else "!!str"); quoted and block scalars are "!!str"; an explicit tag is kept, with
// the "!!" shorthand for the standard ones. Collections read from text are "!!map" and "!!seq".
//
// A tree is not synchronised: its owner guards it (the configuration holder's lock).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"

namespace commons::sysconfig {

// Numbered as the kind names of error texts expect ("Unknown:%v" for anything else).
enum class NodeKind : int {
  kDocument = 1,
  kSequence = 2,
  kMapping = 4,
  kScalar = 8,
  kAlias = 16,
};

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct YamlNode;
using YamlNodePtr = std::shared_ptr<YamlNode>;

struct YamlNode {
  NodeKind kind = NodeKind::kScalar;
  // Empty for a node made without one (the empty mapping given to an empty file).
  std::string tag;
  ScalarStyle style = ScalarStyle::kPlain;
  // A mapping or sequence written in flow form ({a: 1}, [a, b]).
  bool flow = false;
  // A scalar's text; an alias's anchor name.
  std::string value;
  std::string anchor;
  std::vector<YamlNodePtr> children;
  // An alias's target, owned by the tree.
  const YamlNode* alias = nullptr;
};

// "Document", "Sequence", "Mapping", "Scalar", "Alias", or "Unknown:<number>".
std::string NodeKindName(NodeKind kind);

// Parses the first document of `text` into a document node. Text without a document (empty, or
// comments only) gives a document node without children. A syntax error is returned with the
// parser's text (line and column included).
Result<YamlNodePtr> ParseYaml(std::string_view text);

// The tag that a plain scalar's text resolves to without an explicit tag.
std::string_view ResolvePlainTag(std::string_view text);

// Thrown by EmitYaml for a text that a YAML file cannot hold (bytes that are not UTF-8).
class YamlEmitFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a document node back as YAML text that ParseYaml reads to the same values: block style
// (flow collections that were read as flow stay flow), two-space indentation, each scalar in its
// quoting where that keeps its type, double-quoted otherwise, and a tag only where the plain text
// would read back as another type. Anchors and aliases are kept; comments were never read. A
// document without content, or whose top node is an empty mapping, gives the empty text;
// anything else ends in a line feed. The emitter's own failures are returned; text that cannot
// be written throws YamlEmitFault.
Result<std::string> EmitYaml(const YamlNode& document);

}  // namespace commons::sysconfig
