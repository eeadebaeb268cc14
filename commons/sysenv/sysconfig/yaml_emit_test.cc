// Writing a node tree back: what reads back, what stays byte for byte, what cannot be written.
#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/resolvers.h"
#include "commons/sysenv/sysconfig/yaml_node.h"

namespace commons::sysconfig {
namespace {

// Same kinds, resolved tags and texts all the way down; quoting may differ.
void ExpectSameValues(const YamlNode& a, const YamlNode& b, const std::string& at) {
  ASSERT_EQ(a.kind, b.kind) << at;
  if (a.kind == NodeKind::kScalar) {
    EXPECT_EQ(a.tag, b.tag) << at;
    EXPECT_EQ(a.value, b.value) << at;
  }
  if (a.kind == NodeKind::kAlias) {
    EXPECT_EQ(a.value, b.value) << at;
  }
  EXPECT_EQ(a.anchor, b.anchor) << at;
  ASSERT_EQ(a.children.size(), b.children.size()) << at;
  for (size_t i = 0; i < a.children.size(); ++i) {
    ExpectSameValues(*a.children[i], *b.children[i], at + "/" + std::to_string(i));
  }
}

std::string Emit(std::string_view yaml) {
  auto doc = ParseYaml(yaml);
  EXPECT_TRUE(doc) << doc.error().message();
  if (!doc) return {};
  auto text = EmitYaml(**doc);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

TEST(EmitYamlTest, TypicalFileComparesEqualToWhatWasRead) {
  const std::string file =
      "shared:\n"
      "  security:\n"
      "    joinKeyFile: etc/security/join.key\n"
      "  node:\n"
      "    id: \"8046\"\n"
      "    ip: 10.0.0.1\n"
      "router:\n"
      "  entrypoints:\n"
      "    internalPort: 8046\n"
      "ferrant:\n"
      "  enabled: true\n"
      "  ratio: 0.5\n"
      "  nothing: ~\n"
      "  name: 'single'\n"
      "  hosts:\n"
      "    - a.example\n"
      "    - b.example\n"
      "  flow: [x, 2]\n"
      "  banner: |\n"
      "    first line\n"
      "    second line\n"
      "  base: &base\n"
      "    k: v\n"
      "  copy: *base\n";
  // The emitter adds a blank line after a literal block: the comparison form drops it.
  EXPECT_EQ(trimEndOfLineWhitespace(Emit(file)), file);
}

TEST(EmitYamlTest, TrickyScalarsReadBackToTheSameValues) {
  const std::string file =
      "plain_looks_int: !!str 8046\n"
      "plain_looks_bool: !!str true\n"
      "plain_looks_null: !!str null\n"
      "empty_text: \"\"\n"
      "tagged_int_quoted: !!int \"12\"\n"
      "float_without_point: !!float 5\n"
      "hex_int: 0x10\n"
      "infinity: .inf\n"
      "colon_text: \"a: b\"\n"
      "comment_text: \"a #b\"\n"
      "leading_dash: \"- x\"\n"
      "blanks: \"  \"\n"
      "control: \"a\\x01b\\tc\"\n"
      "crlf: \"a\\r\\nb\"\n"
      "no_final_break: |-\n  one\n  two\n"
      "two_final_breaks: |+\n  one\n\n"
      "folded: >\n  one\n  two\n"
      "leading_blank_block: \"  indented\\nline\\n\"\n"
      "single_with_quote: 'it''s'\n"
      "unicode: \"t\\u00f6k\\u00e9n \\u2028 sep\"\n"
      "custom: !thing value\n"
      "flow_with_break: [\"a\\nb\", {k: \"x\\ny\"}]\n"
      "\"key: odd\": 1\n"
      "\"multi\\nline key\": 2\n"
      "123: numeric key\n"
      "nested_seq:\n  - [1, 2]\n  - {a: b}\n  - - deep\n";
  auto doc = ParseYaml(file);
  ASSERT_TRUE(doc) << doc.error().message();
  auto text = EmitYaml(**doc);
  ASSERT_TRUE(text) << text.error().message();
  auto back = ParseYaml(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  ExpectSameValues(**doc, **back, "");
  // Writing what was written changes nothing more.
  auto again = EmitYaml(**back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(EmitYamlTest, EmptyDocumentsAndEmptyTopMappingWriteNothing) {
  EXPECT_EQ(Emit(""), "");
  EXPECT_EQ(Emit("# only a comment\n"), "");
  EXPECT_EQ(Emit("{}\n"), "");
  EXPECT_EQ(Emit("a: {}\n"), "a: {}\n");
}

TEST(EmitYamlTest, TextThatIsNotUtf8IsAFault) {
  auto doc = ParseYaml("a: x\n");
  ASSERT_TRUE(doc);
  (*doc)->children[0]->children[1]->value = "bad \xff\xfe bytes";
  EXPECT_THROW((void)EmitYaml(**doc), YamlEmitFault);
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    (*doc)->children[0]->children[1]->value = std::string(bad);
    EXPECT_THROW((void)EmitYaml(**doc), YamlEmitFault);
  }
  (*doc)->children[0]->children[1]->value = "t\xC3\xB6k\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_NO_THROW((void)EmitYaml(**doc));
}

TEST(TrimEndOfLineWhitespaceTest, Forms) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"a: 1", "a: 1\n"},
      {"a: 1  \r\nb: 2\t\n", "a: 1\nb: 2\n"},
      {"a: |\n  x\n\n  y\n", "a: |\n  x\n  y\n"},
      {"\n\n  \nz\n", "z\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimEndOfLineWhitespace(c.in), c.out) << "'" << c.in << "'";
  }
}

}  // namespace
}  // namespace commons::sysconfig
