#include "p2p/common/config/confutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::common::config {
namespace {

namespace sc = commons::sysconfig;

struct Limits {
  int64_t maxPeers = 10;
};
struct Static {
  int port = 8088;
  std::string name = "default";
  std::vector<std::string> groups;
  std::map<std::string, std::string> labels;
  Limits limits;
};

const sc::Binding<Limits>& LimitsBinding() {
  static const sc::Binding<Limits> b{sc::Field("maxPeers", &Limits::maxPeers)};
  return b;
}
const sc::Binding<Static>& StaticBinding() {
  static const sc::Binding<Static> b{
      sc::Field("port", &Static::port), sc::Field("name", &Static::name),
      sc::Field("groups", &Static::groups), sc::Field("labels", &Static::labels),
      sc::Nested("limits", &Static::limits, LimitsBinding())};
  return b;
}

class ValidateYamlTest : public ::testing::Test {
 protected:
  // A folder of its own: the test processes run side by side.
  void SetUp() override { dir_ = tmp_.path(); }
  std::filesystem::path Write(const std::string& text) {
    std::filesystem::path p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p;
  }
  commons::sysconfig::testutil::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(ValidateYamlTest, MissingFileLeavesTheRecordAlone) {
  Static cfg;
  EXPECT_TRUE(ValidateYaml(dir_ / "absent.yaml", &cfg, StaticBinding()));
  EXPECT_EQ(cfg.port, 8088);
  // A folder in place of the file is a read error, not a missing file.
  EXPECT_FALSE(ValidateYaml(dir_, &cfg, StaticBinding()));
}

TEST_F(ValidateYamlTest, ValidFileFillsTheRecord) {
  Static cfg;
  auto s = ValidateYaml(Write("port: 9000\ngroups: [a, b]\nlabels:\n  zone: eu\n"
                              "limits:\n  maxPeers: 3\n"),
                        &cfg, StaticBinding());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(cfg.port, 9000);
  EXPECT_EQ(cfg.name, "default");
  EXPECT_EQ(cfg.groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.labels.at("zone"), "eu");
  EXPECT_EQ(cfg.limits.maxPeers, 3);
}

TEST_F(ValidateYamlTest, StrictErrorsNameTheKey) {
  struct Case {
    const char* yaml;
    const char* key;
  };
  const Case cases[] = {
      {"port: 1\nprot: 2\n", "\"prot\""},  // undeclared
      {"limits:\n  maxPeers: 1\n  other: 2\n", "\"limits.other\""},
      {"port: 1\nname: x\nport: 2\n", "\"port\" given twice"},
      {"limits:\n  maxPeers: 1\n  maxpeers: 2\n", "\"limits.maxpeers\" given twice"},
      {"port: [1, 2]\n", "\"port\""},  // wrong kinds
      {"port: \"80\"\n", "\"port\""},
      {"groups:\n  a: b\n", "\"groups\""},
      {"limits: 5\n", "\"limits\""},
  };
  for (const Case& c : cases) {
    Static cfg;
    auto s = ValidateYaml(Write(c.yaml), &cfg, StaticBinding());
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_NE(s.error().message().find(c.key), std::string::npos)
        << c.yaml << " -> " << s.error().message();
  }
}

struct Rule {
  std::string from;
  int weight = 0;
  bool operator==(const Rule&) const = default;
};
struct WithRules {
  std::string name;
  std::vector<Rule> rules;
  std::map<std::string, double> factors;
  Limits limits;
  bool operator==(const WithRules& o) const {
    return name == o.name && rules == o.rules && factors == o.factors &&
           limits.maxPeers == o.limits.maxPeers;
  }
};

const sc::Binding<Rule>& RuleBinding() {
  static const sc::Binding<Rule> b{sc::Field("from", &Rule::from),
                                   sc::Field("weight", &Rule::weight)};
  return b;
}
const sc::Binding<WithRules>& WithRulesBinding() {
  static const sc::Binding<WithRules> b{
      sc::Field("name", &WithRules::name), sc::NestedList("rules", &WithRules::rules, RuleBinding()),
      sc::Field("factors", &WithRules::factors),
      sc::Nested("limits", &WithRules::limits, LimitsBinding())};
  return b;
}

TEST(RecordListTest, StrictPlainAndWrittenForms) {
  const char* yaml = "name: n\nrules:\n  - from: a\n    weight: 2\n  - from: b\n";
  WithRules strict;
  auto s = ValidateYamlText(yaml, &strict, WithRulesBinding());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(strict.rules, (std::vector<Rule>{{"a", 2}, {"b", 0}}));

  for (const char* bad : {"rules: [a, b]\n", "rules:\n  from: a\n",
                          "rules:\n  - from: a\n    other: 1\n"}) {
    WithRules cfg;
    EXPECT_FALSE(ValidateYamlText(bad, &cfg, WithRulesBinding())) << bad;
  }
  // The plain reading skips unknown keys but still refuses a rule that is no mapping.
  WithRules plain;
  ASSERT_TRUE(ReadYamlText(std::string(yaml) + "unknown: 1\nrules2: x\n", &plain,
                           WithRulesBinding()));
  EXPECT_EQ(plain, strict);
  EXPECT_FALSE(ReadYamlText("rules: [a]\n", &plain, WithRulesBinding()));

  WithRules full{"x: y", {{"1", -3}}, {{"b", 0.5}, {"a", 2}}, {7}};
  auto text = WriteYamlText(full, WithRulesBinding());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "name: \"x: y\"\nrules:\n  - from: \"1\"\n    weight: -3\nfactors:\n  a: 2\n"
            "  b: 0.5\nlimits:\n  maxPeers: 7\n");
  WithRules back;
  ASSERT_TRUE(ValidateYamlText(*text, &back, WithRulesBinding()));
  EXPECT_EQ(back, full);
  auto empty = WriteYamlText(WithRules{}, WithRulesBinding());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "name: \"\"\nrules: []\nfactors: {}\nlimits:\n  maxPeers: 10\n");
}

}  // namespace
}  // namespace p2p::common::config
