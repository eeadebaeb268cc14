#include "commons/sysenv/sysconfig/yaml_node.h"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>

#include "commons/base/format.h"

namespace commons::sysconfig {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// All of s (at least one character) is made of characters that pass `ok`.
template <class F>
bool AllOf(std::string_view s, F ok) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

std::string_view DropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool IsIntText(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    return AllOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return AllOf(s.substr(2), IsHexDigit);
  return AllOf(DropSign(s), IsDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.nan|\.NaN|\.NAN
bool IsFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = DropSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool point = false;
  if (i < body.size() && body[i] == '.') {
    point = true;
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
  }
  // Either digits before the point, or a point followed by digits.
  if (int_digits == 0 && !(point && frac_digits > 0)) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kStandardTagPrefix)) return "!!" + tag.substr(kStandardTagPrefix.size());
  return tag;
}

// Builds the tree from the parser's events, keeping the first document only.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  YamlNodePtr TakeDocument() { return std::move(document_); }

  void OnDocumentStart(const YAML::Mark&) override {
    document_ = std::make_shared<YamlNode>();
    document_->kind = NodeKind::kDocument;
    stack_.assign(1, document_.get());
  }
  void OnDocumentEnd() override { stack_.clear(); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = NewNode(NodeKind::kScalar, "!!null", anchor);
    node->value = NullText(mark);
    Add(node);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto node = std::make_shared<YamlNode>();
    node->kind = NodeKind::kAlias;
    if (auto it = anchors_.find(anchor); it != anchors_.end()) {
      node->alias = it->second;
      node->value = it->second->anchor;
    }
    Add(node);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    std::string resolved;
    ScalarStyle style;
    if (tag == "?") {
      // The parser's mark for an untagged plain scalar.
      resolved = std::string(ResolvePlainTag(value));
      style = ScalarStyle::kPlain;
    } else {
      // "!" is the parser's mark for an untagged quoted or block scalar.
      resolved = tag == "!" ? "!!str" : ShortTag(tag);
      style = StyleAt(mark);
    }
    auto node = NewNode(NodeKind::kScalar, std::move(resolved), anchor);
    node->style = style;
    node->value = value;
    Add(node);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    Open(NodeKind::kSequence, IsPlainTag(tag) ? "!!seq" : ShortTag(tag), anchor, style);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    Open(NodeKind::kMapping, IsPlainTag(tag) ? "!!map" : ShortTag(tag), anchor, style);
  }
  void OnMapEnd() override { Close(); }

  void OnAnchor(const YAML::Mark&, const std::string& anchor_name) override {
    pending_anchor_ = anchor_name;
  }

 private:
  static bool IsPlainTag(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

  YamlNodePtr NewNode(NodeKind kind, std::string tag, YAML::anchor_t anchor) {
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->tag = std::move(tag);
    node->anchor = std::move(pending_anchor_);
    pending_anchor_.clear();
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node.get();
    return node;
  }

  void Add(const YamlNodePtr& node) {
    if (!stack_.empty()) stack_.back()->children.push_back(node);
  }

  void Open(NodeKind kind, std::string tag, YAML::anchor_t anchor,
            YAML::EmitterStyle::value style) {
    auto node = NewNode(kind, std::move(tag), anchor);
    node->flow = style == YAML::EmitterStyle::Flow;
    Add(node);
    stack_.push_back(node.get());
  }

  void Close() {
    if (stack_.size() > 1) stack_.pop_back();
  }

  // The source text from the node's mark on, past its tag and anchor properties.
  std::string_view NodeText(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return {};
    std::string_view rest = text_.substr(static_cast<size_t>(mark.pos));
    auto skip_blanks = [&rest] {
      while (!rest.empty() &&
             (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n')) {
        rest.remove_prefix(1);
      }
    };
    skip_blanks();
    while (!rest.empty() && (rest[0] == '!' || rest[0] == '&')) {
      while (!rest.empty() && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\r' &&
             rest[0] != '\n') {
        rest.remove_prefix(1);
      }
      skip_blanks();
    }
    return rest;
  }

  // The parser only says "not plain"; the first character tells which quoting or block form.
  ScalarStyle StyleAt(const YAML::Mark& mark) const {
    std::string_view rest = NodeText(mark);
    if (rest.empty()) return ScalarStyle::kPlain;
    switch (rest[0]) {
      case '"':
        return ScalarStyle::kDoubleQuoted;
      case '\'':
        return ScalarStyle::kSingleQuoted;
      case '|':
        return ScalarStyle::kLiteral;
      case '>':
        return ScalarStyle::kFolded;
      default:
        return ScalarStyle::kPlain;
    }
  }

  // The parser drops a null's spelling; keep "~" or "null" as written so that writing the tree
  // back does not change it.
  std::string NullText(const YAML::Mark& mark) const {
    std::string_view rest = NodeText(mark);
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      std::string_view after = rest.substr(word.size());
      if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '\r' ||
          after[0] == '\n' || after[0] == ',' || after[0] == ']' || after[0] == '}' ||
          after[0] == '#') {
        return std::string(word);
      }
    }
    return {};
  }

  std::string_view text_;
  YamlNodePtr document_;
  std::vector<YamlNode*> stack_;
  std::map<YAML::anchor_t, const YamlNode*> anchors_;
  std::string pending_anchor_;
};

// Whole UTF-8 sequences only: no stray continuation bytes, overlong forms or surrogates.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A literal block reads back exactly only for text that ends in one line break, does not start
// with blanks, and holds nothing but printable characters, tabs and line feeds.
bool FitsLiteralBlock(std::string_view s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
    // NEL, LS, PS and the byte-order mark may count as breaks or be dropped by a reader.
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
        rest.starts_with("\xE2\x80\xA9") || rest.starts_with("\xEF\xBB\xBF")) {
      return false;
    }
  }
  return true;
}

bool FitsSingleQuotes(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

class TreeEmitter {
 public:
  explicit TreeEmitter(YAML::Emitter& out) : out_(out) {}

  void Node(const YamlNode& node, bool simple) {
    switch (node.kind) {
      case NodeKind::kScalar:
        Scalar(node, simple);
        return;
      case NodeKind::kAlias:
        out_ << YAML::Alias(node.value);
        return;
      case NodeKind::kSequence:
        Properties(node, "!!seq");
        if (node.flow) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (const YamlNodePtr& item : node.children) Node(*item, simple || node.flow);
        out_ << YAML::EndSeq;
        return;
      case NodeKind::kMapping:
        Properties(node, "!!map");
        if (node.flow) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
          out_ << YAML::Key;
          Node(*node.children[i], true);
          out_ << YAML::Value;
          Node(*node.children[i + 1], simple || node.flow);
        }
        out_ << YAML::EndMap;
        return;
      case NodeKind::kDocument:
        if (!node.children.empty()) Node(*node.children[0], simple);
        return;
    }
  }

 private:
  // Tag then anchor; a collection's own standard tag is implied.
  void Properties(const YamlNode& node, std::string_view implied_tag) {
    if (!node.tag.empty() && node.tag != implied_tag) Tag(node.tag);
    if (!node.anchor.empty()) out_ << YAML::Anchor(node.anchor);
  }

  void Tag(const std::string& tag) {
    if (tag.starts_with("!!")) {
      out_ << YAML::SecondaryTag(tag.substr(2));
    } else if (tag.starts_with("!")) {
      out_ << YAML::LocalTag(tag.substr(1));
    } else {
      out_ << YAML::VerbatimTag(tag);
    }
  }

  // `simple`: inside a flow collection or a key, where block scalars cannot stand.
  void Text(const std::string& text, ScalarStyle style, bool simple) {
    switch (style) {
      case ScalarStyle::kDoubleQuoted:
        out_ << YAML::DoubleQuoted;
        break;
      case ScalarStyle::kSingleQuoted:
        out_ << (FitsSingleQuotes(text) ? YAML::SingleQuoted : YAML::DoubleQuoted);
        break;
      case ScalarStyle::kLiteral:
      case ScalarStyle::kFolded:
        out_ << (!simple && FitsLiteralBlock(text) ? YAML::Literal : YAML::DoubleQuoted);
        break;
      case ScalarStyle::kPlain:
        if (text.find('\n') != std::string::npos) {
          out_ << (!simple && FitsLiteralBlock(text) ? YAML::Literal : YAML::DoubleQuoted);
        }
        // Otherwise the emitter writes it plain, or double-quoted when plain cannot hold it.
        break;
    }
    out_ << text;
  }

  void Scalar(const YamlNode& node, bool simple) {
    if (!IsValidUtf8(node.value)) {
      throw YamlEmitFault("invalid UTF-8 character in a scalar text");
    }
    const std::string tag = node.tag.empty() ? "!!str" : node.tag;
    if (tag == "!!null" && node.style == ScalarStyle::kPlain && IsNullWord(node.value)) {
      if (!node.anchor.empty()) out_ << YAML::Anchor(node.anchor);
      YAML::EMITTER_MANIP format = YAML::LowerNull;
      if (node.value == "~") format = YAML::TildeNull;
      if (node.value == "Null") format = YAML::CamelNull;
      if (node.value == "NULL") format = YAML::UpperNull;
      out_ << format << YAML::Null;
      return;
    }
    const bool plain = node.style == ScalarStyle::kPlain;
    if (tag == "!!str") {
      if (!node.anchor.empty()) out_ << YAML::Anchor(node.anchor);
      // A plain text that reads as another type is quoted instead of tagged.
      bool keeps_type = ResolvePlainTag(node.value) == "!!str";
      Text(node.value, plain && !keeps_type ? ScalarStyle::kDoubleQuoted : node.style, simple);
      return;
    }
    // Another type: plain when the text resolves to it by itself, else with its tag.
    if (!(plain && ResolvePlainTag(node.value) == tag)) Tag(tag);
    if (!node.anchor.empty()) out_ << YAML::Anchor(node.anchor);
    Text(node.value, node.style, simple);
  }

  YAML::Emitter& out_;
};

}  // namespace

Result<std::string> EmitYaml(const YamlNode& document) {
  if (document.children.empty()) return std::string();
  const YamlNode& top = *document.children[0];
  if (top.kind == NodeKind::kMapping && top.children.empty() && top.anchor.empty() &&
      (top.tag.empty() || top.tag == "!!map")) {
    return std::string();
  }
  YAML::Emitter out;
  TreeEmitter(out).Node(document, false);
  if (!out.good()) return Unexpected(Error(kinds::kInternal, out.GetLastError()));
  return std::string(out.c_str(), out.size()) + "\n";
}

std::string NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kDocument:
      return "Document";
    case NodeKind::kSequence:
      return "Sequence";
    case NodeKind::kMapping:
      return "Mapping";
    case NodeKind::kScalar:
      return "Scalar";
    case NodeKind::kAlias:
      return "Alias";
  }
  return Sprintf("Unknown:%v", static_cast<int>(kind));
}

std::string_view ResolvePlainTag(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return "!!null";
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return "!!bool";
  }
  if (IsIntText(text)) return "!!int";
  if (IsFloatText(text)) return "!!float";
  return "!!str";
}

Result<YamlNodePtr> ParseYaml(std::string_view text) {
  std::string copy(text);
  std::istringstream in(copy);
  TreeBuilder builder(copy);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    return Unexpected(Error(kinds::kInvalidArgument, e.what()));
  }
  YamlNodePtr document = builder.TakeDocument();
  if (!document) {
    document = std::make_shared<YamlNode>();
    document->kind = NodeKind::kDocument;
  }
  return document;
}

}  // namespace commons::sysconfig
