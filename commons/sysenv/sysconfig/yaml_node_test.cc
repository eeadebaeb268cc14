#include "commons/sysenv/sysconfig/yaml_node.h"

#include <gtest/gtest.h>

namespace commons::sysconfig {
namespace {

TEST(ResolvePlainTagTest, CoreSchemaForms) {
  const struct {
    std::string_view text;
    std::string_view tag;
  } cases[] = {
      {"", "!!null"},      {"~", "!!null"},        {"null", "!!null"},  {"Null", "!!null"},
      {"NULL", "!!null"},  {"nULL", "!!str"},      {"true", "!!bool"},  {"True", "!!bool"},
      {"FALSE", "!!bool"}, {"yes", "!!str"},       {"on", "!!str"},     {"tRUE", "!!str"},
      {"8046", "!!int"},   {"-12", "!!int"},       {"+7", "!!int"},     {"010", "!!int"},
      {"0x1F", "!!int"},   {"0o17", "!!int"},      {"0X1F", "!!str"},   {"0o18", "!!str"},
      {"1_000", "!!str"},  {"1.5", "!!float"},     {"1.", "!!float"},   {".5", "!!float"},
      {"-1e5", "!!float"}, {"1E+3", "!!float"},    {"1e", "!!str"},     {".", "!!str"},
      {".inf", "!!float"}, {"-.Inf", "!!float"},   {".nan", "!!float"}, {"-.nan", "!!str"},
      {"1.2.3", "!!str"},  {"localhost", "!!str"}, {"8046 ", "!!str"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << "'" << c.text << "'";
}

TEST(ParseYamlTest, KeepsOrderTagsStylesAndAnchors) {
  auto doc = ParseYaml(
      "b: 1\n"
      "a: \"8046\"\n"
      "s: 'x'\n"
      "lit: |\n  text\n"
      "n: ~\n"
      "e:\n"
      "t: !!str 12\n"
      "q: !!int \"12\"\n"
      "list: [x, 2]\n"
      "base: &anchor {k: v}\n"
      "ref: *anchor\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ((*doc)->kind, NodeKind::kDocument);
  ASSERT_EQ((*doc)->children.size(), 1u);
  const YamlNode& top = *(*doc)->children[0];
  EXPECT_EQ(top.kind, NodeKind::kMapping);
  EXPECT_EQ(top.tag, "!!map");
  ASSERT_EQ(top.children.size(), 22u);

  auto value = [&](size_t entry) -> const YamlNode& { return *top.children[2 * entry + 1]; };
  std::vector<std::string> names;
  for (size_t i = 0; i < top.children.size(); i += 2) names.push_back(top.children[i]->value);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "s", "lit", "n", "e", "t", "q", "list",
                                             "base", "ref"}));

  EXPECT_EQ(value(0).tag, "!!int");
  EXPECT_EQ(value(0).style, ScalarStyle::kPlain);
  EXPECT_EQ(value(1).tag, "!!str");
  EXPECT_EQ(value(1).value, "8046");
  EXPECT_EQ(value(1).style, ScalarStyle::kDoubleQuoted);
  EXPECT_EQ(value(2).style, ScalarStyle::kSingleQuoted);
  EXPECT_EQ(value(3).style, ScalarStyle::kLiteral);
  EXPECT_EQ(value(3).value, "text\n");
  EXPECT_EQ(value(4).tag, "!!null");
  EXPECT_EQ(value(4).value, "~");
  EXPECT_EQ(value(5).tag, "!!null");
  EXPECT_EQ(value(5).value, "");
  EXPECT_EQ(value(6).tag, "!!str");
  EXPECT_EQ(value(6).style, ScalarStyle::kPlain);
  EXPECT_EQ(value(7).tag, "!!int");
  EXPECT_EQ(value(7).style, ScalarStyle::kDoubleQuoted);

  const YamlNode& list = value(8);
  EXPECT_EQ(list.kind, NodeKind::kSequence);
  EXPECT_TRUE(list.flow);
  ASSERT_EQ(list.children.size(), 2u);
  EXPECT_EQ(list.children[1]->tag, "!!int");

  EXPECT_EQ(value(9).anchor, "anchor");
  const YamlNode& ref = value(10);
  EXPECT_EQ(ref.kind, NodeKind::kAlias);
  EXPECT_EQ(ref.value, "anchor");
  EXPECT_EQ(ref.alias, &value(9));
}

TEST(ParseYamlTest, NoDocumentGivesEmptyDocument) {
  for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = ParseYaml(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ((*doc)->kind, NodeKind::kDocument);
    EXPECT_TRUE((*doc)->children.empty()) << "'" << text << "'";
  }
}

TEST(ParseYamlTest, SyntaxErrorCarriesPosition) {
  auto doc = ParseYaml("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("line"), std::string::npos) << doc.error().message();
}

TEST(NodeKindNameTest, Names) {
  EXPECT_EQ(NodeKindName(NodeKind::kDocument), "Document");
  EXPECT_EQ(NodeKindName(NodeKind::kSequence), "Sequence");
  EXPECT_EQ(NodeKindName(NodeKind::kMapping), "Mapping");
  EXPECT_EQ(NodeKindName(NodeKind::kScalar), "Scalar");
  EXPECT_EQ(NodeKindName(NodeKind::kAlias), "Alias");
  EXPECT_EQ(NodeKindName(static_cast<NodeKind>(0)), "Unknown:0");
}

}  // namespace
}  // namespace commons::sysconfig
