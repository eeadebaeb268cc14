// Editing the file resolver's tree and saving it back to the file.
#include <sys/stat.h>

#include <cxxabi.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/resolvers.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/osutil/osutil.h"

namespace commons::sysconfig {
namespace {

YamlNodePtr NewNode(NodeKind kind, std::string tag) {
  auto node = std::make_shared<YamlNode>();
  node->kind = kind;
  node->tag = std::move(tag);
  return node;
}

Error UnsupportedValueError(const NodeValue& value) {
  return Errorf(kinds::kInvalidArgument, "unsupported value type: %v (value: %v)", value.type_name,
                value.text);
}

// `value` is nothing or a scalar kind; setting a scalar never fails.
void setScalarNodeFromValue(YamlNode& node, const NodeValue& value) {
  // A collection's tag says nothing about the scalar it becomes.
  const std::string old_tag = node.kind == NodeKind::kScalar ? node.tag : std::string();
  node.kind = NodeKind::kScalar;
  node.children.clear();
  node.alias = nullptr;
  node.flow = false;
  node.value = value.text;
  switch (value.kind) {
    case NodeValue::Kind::kNil:
      node.value.clear();
      if (old_tag.empty()) {
        node.style = ScalarStyle::kDoubleQuoted;
        node.tag = "!!str";
      }
      return;
    case NodeValue::Kind::kText:
      // A new node is written quoted; a text read from the file keeps its style.
      if (old_tag.empty() || old_tag == "!!null") node.style = ScalarStyle::kDoubleQuoted;
      node.tag = "!!str";
      return;
    case NodeValue::Kind::kBool:
      node.tag = "!!bool";
      break;
    case NodeValue::Kind::kInt:
      node.tag = "!!int";
      break;
    case NodeValue::Kind::kFloat:
      node.tag = "!!float";
      break;
    case NodeValue::Kind::kList:
    case NodeValue::Kind::kUnsupported:
      return;  // refused by the callers
  }
  node.style = ScalarStyle::kPlain;
}

bool isScalarValue(const NodeValue& value) {
  return value.kind != NodeValue::Kind::kList && value.kind != NodeValue::Kind::kUnsupported;
}

Status setSequenceNodeFromSliceValue(YamlNode& node, const NodeValue& list) {
  // Checked before anything changes, so a refused element leaves the node as it was.
  for (size_t i = 0; i < list.elements.size(); ++i) {
    const NodeValue& element = list.elements[i];
    if (isScalarValue(element)) continue;
    Error failure = element.kind == NodeValue::Kind::kUnsupported
                        ? UnsupportedValueError(element)
                        : UnsupportedValueError(NodeValue{
                              NodeValue::Kind::kUnsupported, element.ToString(), "list", {}});
    return Unexpected(Errorf("could not set slice at index %d to value '%v': %w", i,
                             element.ToString(), failure));
  }
  const bool was_flow_sequence = node.kind == NodeKind::kSequence && node.flow;
  node.kind = NodeKind::kSequence;
  node.tag = "!!seq";
  node.style = ScalarStyle::kPlain;
  node.value.clear();
  node.alias = nullptr;
  node.flow = was_flow_sequence;
  node.children.clear();
  for (const NodeValue& element : list.elements) {
    YamlNodePtr child = NewNode(NodeKind::kScalar, "");
    setScalarNodeFromValue(*child, element);
    node.children.push_back(std::move(child));
  }
  return {};
}

void setNil(YamlNode& node) {
  if (node.kind == NodeKind::kSequence) {
    node.children.clear();
    return;
  }
  setScalarNodeFromValue(node, NodeValue{});
}

}  // namespace

std::string NodeValue::ToString() const {
  switch (kind) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += elements[i].ToString();
      }
      return out + "]";
    }
    default:
      return text;
  }
}

NodeValue NodeValueFromValue(const Value& value) {
  using Kind = NodeValue::Kind;
  switch (value.kind()) {
    case Value::Kind::kNil:
      return NodeValue{};
    case Value::Kind::kString:
      return NodeValue{Kind::kText, *value.AsString(), {}, {}};
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return NodeValue{Kind::kInt, value.ToString(), {}, {}};
    case Value::Kind::kDouble:
      return NodeValue{Kind::kFloat, value.ToString(), {}, {}};
    case Value::Kind::kBool:
      return NodeValue{Kind::kBool, value.ToString(), {}, {}};
    case Value::Kind::kList: {
      NodeValue list{Kind::kList, {}, {}, {}};
      for (const Value& element : *value.AsList()) {
        list.elements.push_back(NodeValueFromValue(element));
      }
      return list;
    }
  }
  return NodeValue{};
}

namespace internal {

std::string FloatText(float v) {
  // The shortest decimal of the float names a double whose shortest decimal is the same digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  if (ec != std::errc()) return Value(static_cast<double>(v)).ToString();
  return Value(std::strtod(std::string(buf, end).c_str(), nullptr)).ToString();
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace internal

std::string trimEndOfLineWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A CR before the LF goes with the pair; any other trailing white space is cut too. A line
    // of blanks is dropped like an empty one, on purpose: cutting its blanks leaves an empty
    // line, and empty lines are what this comparison drops (trimming twice gives the same text).
    size_t end = line.find_last_not_of(" \t\r\v\f");
    if (end != std::string_view::npos) {
      out.append(line.substr(0, end + 1));
      out.push_back('\n');
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

Result<YamlNode*> configFileResolver::findOrCreateContentNode(std::string_view key) {
  if (!rootNode_) rootNode_ = NewNode(NodeKind::kDocument, "");
  if (rootNode_->children.empty()) rootNode_->children.push_back(NewNode(NodeKind::kMapping, ""));
  const std::vector<std::string> parts = SplitKey(key, keySeparator_);
  YamlNode* node = rootNode_->children[0].get();
  for (size_t p = 0; p < parts.size(); ++p) {
    auto found = FindEntryValue(*node, parts, p, keySeparator_);
    if (!found) return Unexpected(found.error());
    YamlNode* next = *found;
    if (next != nullptr) {
      node = next;
      continue;
    }
    // Entries go into a mapping only; an empty value (a: ~) becomes one. A key that holds a
    // scalar or a list fails here on purpose: hanging the entry below it would lose the entry
    // (or the value) when Save writes the tree.
    if (node->kind == NodeKind::kScalar && node->tag == "!!null") {
      node->kind = NodeKind::kMapping;
      node->tag = "!!map";
      node->value.clear();
      node->style = ScalarStyle::kPlain;
    } else if (node->kind != NodeKind::kMapping) {
      return Unexpected(NewUnexpectedNodeKindError(JoinParts(parts, p, keySeparator_),
                                                   NodeKind::kMapping, node->kind));
    }
    YamlNodePtr name = NewNode(NodeKind::kScalar, "!!str");
    name->value = parts[p];
    const bool last = p + 1 == parts.size();
    YamlNodePtr value =
        last ? NewNode(NodeKind::kScalar, "") : NewNode(NodeKind::kMapping, "!!map");
    next = value.get();
    node->children.push_back(std::move(name));
    node->children.push_back(std::move(value));
    node = next;
  }
  return node;
}

Status configFileResolver::SetNodeValue(std::string_view key, const NodeValue& value) {
  std::unique_lock guard(*lock_);
  auto fail = [key](const Error& failure) -> Status {
    return Unexpected(Errorf("could not set value for key '%s': %w", key, failure));
  };
  // Refused before the walk, on purpose: refused after it, the value would leave behind the
  // empty keys the walk created, and Save would write them.
  if (value.kind == NodeValue::Kind::kUnsupported) return fail(UnsupportedValueError(value));
  auto node = findOrCreateContentNode(key);
  if (!node) return fail(node.error());
  if (value.kind == NodeValue::Kind::kNil) {
    setNil(**node);
  } else if (value.kind == NodeValue::Kind::kList) {
    if (auto s = setSequenceNodeFromSliceValue(**node, value); !s) return fail(s.error());
  } else {
    setScalarNodeFromValue(**node, value);
  }
  return {};
}

Status configFileResolver::Save(const Context& ctx) {
  std::shared_lock guard(*lock_);
  try {
    if (!rootNode_) return {};
    auto text = EmitYaml(*rootNode_);
    if (!text) return Unexpected(text.error());
    struct stat st;
    if (::stat(filepath_.c_str(), &st) != 0) {
      return Unexpected(osutil::SysError("stat", filepath_, errno));
    }
    auto current = io::ReadFile(filepath_);
    if (!current) return Unexpected(current.error());
    if (trimEndOfLineWhitespace(*text) == *current) return {};
    // The untrimmed text is written: trimming drops empty lines that block scalars hold.
    return osutil::AtomicWriteFileHelper(logger_).WriteFile(ctx, filepath_, *text,
                                                            st.st_mode & 0777);
  } catch (...) {
    Error fault = ErrorFromCurrentException();
    try {
      throw;
    } catch (const YamlEmitFault& e) {
      fault = Error(kinds::kInternal, e.what());
    } catch (...) {
    }
    logger_->Tracefc(ctx,
                     "Could not save system.yaml (possibly unknown invalid character) error: "
                     "%+v\n%s",
                     fault, CurrentStackTrace());
    return Unexpected(Errorf(
        kinds::kInternal,
        "could not save system.yaml (possibly unknown invalid character) error: %+v", fault));
  }
}

}  // namespace commons::sysconfig
