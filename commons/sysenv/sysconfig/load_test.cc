// Loading and resolving keys through the environment, the file, the shared form and defaults.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/holder_impl.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace commons::sysconfig {
namespace {

using testutil::FdCapture;
using testutil::LogSink;
using testutil::ScopedEnv;
using testutil::TempDir;

std::shared_ptr<configHolder> Impl(const HolderPtr& h) {
  return std::dynamic_pointer_cast<configHolder>(h);
}

class LoadTest : public ::testing::Test {
 protected:
  HolderPtr LoadText(const std::string& yaml, std::map<std::string, Value> defaults = {}) {
    path_ = dir_.Write("system.yaml", yaml);
    return Load(path_, WithLogger(sink_.logger()), WithDefaultValues(std::move(defaults)));
  }

  ScopedEnv env_;
  TempDir dir_;
  LogSink sink_;
  std::string path_;
};

struct ResolveCase {
  std::string key;
  std::optional<Value> value;  // nullopt: not found anywhere
  ConfigSource source = ConfigSource::kNone;
  std::string details;
};

ResolveCase NotFound(std::string key) {
  return ResolveCase{std::move(key), std::nullopt, ConfigSource::kNone, ""};
}

void ExpectResolves(const configHolder& holder, const std::vector<ResolveCase>& cases) {
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.key);
    auto cv = holder.resolveValue(c.key);
    if (!c.value) {
      ASSERT_FALSE(cv) << cv->value.ToString();
      EXPECT_TRUE(IsConfigKeyNotFoundError(cv.error()));
      EXPECT_EQ(cv.error().message(), "config key not found: " + c.key);
      continue;
    }
    ASSERT_TRUE(cv) << cv.error().message();
    EXPECT_EQ(cv->value, *c.value) << cv->value.ToString();
    EXPECT_EQ(cv->source, c.source) << ToString(cv->source);
    EXPECT_EQ(cv->source_details, c.details);
  }
}

TEST_F(LoadTest, FileScalarsFollowTheirTags) {
  auto holder = LoadText(
      "quoted: \"8046\"\n"
      "plain: 8046\n"
      "hex: 0x10\n"
      "octal: 0o17\n"
      "leadingZero: 010\n"
      "big: 99999999999999999999\n"
      "nothing: ~\n"
      "inf: .inf\n"
      "ratio: 1.5\n"
      "flag: True\n"
      "word: yes\n"
      "tagged: !!int \"42\"\n"
      "list: [a, 2, ~]\n"
      "listWithMap: [a, {b: c}]\n"
      "ferrant:\n  p2p:\n    tracker:\n      enabled: true\n",
      {{"hex", "from-default"}});
  ExpectResolves(*Impl(holder),
                 {
                     {"quoted", Value("8046"), ConfigSource::kFile, "quoted"},
                     {"plain", Value(8046), ConfigSource::kFile, "plain"},
                     {"hex", Value("from-default"), ConfigSource::kDefaultValue, "hex"},
                     NotFound("octal"),
                     {"leadingZero", Value(10), ConfigSource::kFile, "leadingZero"},
                     NotFound("big"),
                     {"nothing", Value(), ConfigSource::kFile, "nothing"},
                     NotFound("inf"),
                     {"ratio", Value(1.5), ConfigSource::kFile, "ratio"},
                     {"flag", Value(true), ConfigSource::kFile, "flag"},
                     {"word", Value("yes"), ConfigSource::kFile, "word"},
                     {"tagged", Value(42), ConfigSource::kFile, "tagged"},
                     {"list", Value(Value::List{"a", 2, Value()}), ConfigSource::kFile, "list"},
                     NotFound("listWithMap"),
                     NotFound("ferrant.p2p"),
                     {"ferrant.p2p.tracker.enabled", Value(true), ConfigSource::kFile,
                      "ferrant.p2p.tracker.enabled"},
                     NotFound("Quoted"),  // the file is case-sensitive
                 });

  auto file = holder->FileHandler();
  EXPECT_TRUE(file->Exists());
  const struct {
    std::string key;
    std::string details;
  } failures[] = {
      {"ferrant.p2p", "key 'ferrant.p2p' resolved as unexpected node kind: Mapping"},
      {"listWithMap",
       "unexpected node kind at key 'listWithMap[1]'. expected 'Scalar' but found 'Mapping'"},
      {"ferrant.p2p.other", "config key not found: ferrant.p2p.other"},
      {"missing.deep", "config key not found: missing"},
      {"hex", "cannot parse !!int value: invalid syntax"},
      {"big", "cannot parse !!int value: value out of range"},
  };
  for (const auto& f : failures) {
    ConfigValue cv = file->GetValue(f.key);
    EXPECT_EQ(cv.source, ConfigSource::kNone) << f.key;
    EXPECT_TRUE(cv.value.IsNil()) << f.key;
    EXPECT_EQ(cv.source_details, f.details);
  }
}

TEST_F(LoadTest, NameNodesMustBeScalars) {
  auto holder = LoadText("? [a, b]\n: x\nc: 1\n");
  EXPECT_EQ(holder->FileHandler()->GetValue("c").source_details,
            "unexpected node kind at key 'c'. expected 'Scalar' but found 'Sequence'");
}

TEST_F(LoadTest, ResolutionOrder) {
  env_.Set("TV_FERRANT_BOTH", "from-env");
  env_.Set("TV_FERRANT_EMPTY", "");
  env_.Set("TV_SHARED_ENVONLY", "e");
  auto holder = LoadText(
      "ferrant:\n  both: from-file\n  empty: not-empty\n"
      "shared:\n  port: 8081\n  x: shared-file\n",
      {{"ferrant.x", "default-x"},
       {"shared.y", "shared-default"},
       {"ferrant.z", "default-z"},
       {"shared.z", "shared-z"},
       {"shared.security.masterKeyFile", "custom/master.key"}});
  ExpectResolves(
      *Impl(holder),
      {
          {"ferrant.both", Value("from-env"), ConfigSource::kEnvironmentVariable,
           "TV_FERRANT_BOTH"},
          {"ferrant.empty", Value(""), ConfigSource::kEnvironmentVariable, "TV_FERRANT_EMPTY"},
          {"ferrant.port", Value(8081), ConfigSource::kFile, "shared.port"},
          {"ferrant.envonly", Value("e"), ConfigSource::kEnvironmentVariable, "TV_SHARED_ENVONLY"},
          {"shared.port", Value(8081), ConfigSource::kFile, "shared.port"},
          NotFound("port"),
          NotFound(".port"),
          {"ferrant.x", Value("shared-file"), ConfigSource::kFile, "shared.x"},
          {"ferrant.y", Value("shared-default"), ConfigSource::kDefaultValue, "shared.y"},
          {"ferrant.z", Value("default-z"), ConfigSource::kDefaultValue, "ferrant.z"},
          {"shared.security.masterKeyFile", Value("custom/master.key"), ConfigSource::kDefaultValue,
           "shared.security.masterKeyFile"},
          {"shared.security.joinKeyFile", Value("etc/security/join.key"),
           ConfigSource::kDefaultValue, "shared.security.joinKeyFile"},
      });
}

TEST_F(LoadTest, EnvironmentIsReadAtEveryLookup) {
  auto holder = LoadText("a:\n  b: file\n");
  EXPECT_EQ(*holder->GetRawString("a.b"), "file");
  env_.Set("TV_A_B", "later");
  EXPECT_EQ(*holder->GetRawString("a.b"), "later");
  env_.Unset("TV_A_B");
  EXPECT_EQ(*holder->GetRawString("a.b"), "file");
}

TEST_F(LoadTest, NoFileNoOptions) {
  env_.Set("TV_SOME_THING", "1");
  const std::string missing = dir_.path() + "/absent.yaml";
  std::string out;
  HolderPtr holder;
  {
    FdCapture capture(STDOUT_FILENO);
    holder = Load(missing);
    out = capture.Take();
  }
  EXPECT_EQ(out, "[WARN ] Error while initializing File resolver : Config file does not exists : " +
                     missing + "\n");

  EXPECT_EQ(Impl(holder)->allKeys(),
            (std::vector<std::string>{"shared.security.joinKeyFile",
                                      "shared.security.masterKeyFile", "some.thing"}));
  EXPECT_EQ(*holder->GetRawString("some.thing"), "1");
  auto missing_key = holder->GetRawString("x.y");
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().message(), "config key not found: x.y");
  EXPECT_TRUE(IsConfigKeyNotFoundError(missing_key.error()));
  EXPECT_FALSE(IsConfigNilValueError(missing_key.error()));
  EXPECT_EQ(holder->GetStringOrDefault("x.y", "d"), "d");

  auto file = holder->FileHandler();
  EXPECT_FALSE(file->Exists());
  ConfigValue cv = file->GetValue("x");
  EXPECT_EQ(cv.source, ConfigSource::kNone);
  EXPECT_EQ(cv.source_details, "file does not exist");
  EXPECT_EQ(file->SetValue("x", Value("v")).error().message(), "file does not exist");
  EXPECT_EQ(file->Save(Context::Background()).error().message(), "file does not exist");
}

TEST_F(LoadTest, UnreadableOrInvalidFileOnlyWarns) {
  {
    auto holder = Load(dir_.path(), WithLogger(sink_.logger()));
    EXPECT_FALSE(holder->FileHandler()->Exists());
  }
  auto invalid = LoadText("a: [1, 2\nb: 3\n", {{"a", "default"}});
  EXPECT_FALSE(invalid->FileHandler()->Exists());
  EXPECT_EQ(*invalid->GetRawString("a"), "default");

  std::string log = sink_.Text();
  EXPECT_NE(log.find("[WARN ] Error while initializing File resolver : read " + dir_.path() +
                     ": Is a directory\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DEBUG] Resolved system configuration file path: " + path_ + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] Error while initializing File resolver : yaml-cpp: error at line"),
            std::string::npos)
      << log;
}

TEST_F(LoadTest, EmptyFileHoldsOneEmptyMapping) {
  auto holder = LoadText("");
  auto file = holder->FileHandler();
  EXPECT_TRUE(file->Exists());
  EXPECT_EQ(Impl(holder)->allKeys(), (std::vector<std::string>{"shared.security.joinKeyFile",
                                                               "shared.security.masterKeyFile"}));
  ConfigValue cv = file->GetValue("a.b");
  EXPECT_EQ(cv.source, ConfigSource::kNone);
  EXPECT_EQ(cv.source_details, "config key not found: a");
}

TEST_F(LoadTest, AllKeysMergesCaseVariants) {
  {
    auto holder = LoadText("a:\n  key: 1\n  Key: 2\nb:\n  Key: 1\n  key: 2\n");
    auto keys = Impl(holder)->allKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "a.Key"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "a.key"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "b.Key"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "b.key"), 0);
  }
  {
    auto holder = LoadText("a:\n  Key: 1\n  KEY: 2\n");
    auto keys = Impl(holder)->allKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "a.Key"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "a.KEY"), 0);
    EXPECT_NE(sink_.Text().find("[DEBUG] Key 'a.KEY' is ignored since it already exists with "
                                "different casing: 'a.Key'\n"),
              std::string::npos)
        << sink_.Text();
  }
  {
    env_.Set("TV_SHARED_SECURITY_JOINKEY", "from-env");
    auto holder = LoadText("shared:\n  security:\n    joinKey: from-file\n");
    auto keys = Impl(holder)->allKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "shared.security.joinKey"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "shared.security.joinkey"), 0);
    auto cv = Impl(holder)->resolveValue("shared.security.joinKey");
    ASSERT_TRUE(cv);
    EXPECT_EQ(cv->value, Value("from-env"));
  }
}

TEST_F(LoadTest, ResolveAllSkipsWhatDoesNotResolve) {
  auto holder = LoadText("ok: 1\nbad: [a, {b: c}]\nbase: &x 1\nref: *x\n");
  ResolveReport report = Impl(holder)->resolveAll();
  EXPECT_EQ(report.count("ok"), 1u);
  EXPECT_EQ(report.count("bad"), 0u);
  EXPECT_EQ(report.count("ref"), 0u);
  std::string log = sink_.Text();
  EXPECT_NE(log.find("[WARN ] Could not resolve config value for key 'bad', although it was just "
                     "returned as part of all keys... Ignoring.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] Unexpected node kind in config file while collecting config keys: "
                     "Alias, ignoring.\n"),
            std::string::npos)
      << log;
}

TEST(KeyToEnvVarNameTest, Names) {
  EXPECT_EQ(KeyToEnvVarName("ferrant.p2p.tracker.enabled"), "TV_FERRANT_P2P_TRACKER_ENABLED");
  EXPECT_EQ(KeyToEnvVarName("shared.security.joinKey"), "TV_SHARED_SECURITY_JOINKEY");
  EXPECT_EQ(envVarNameToKey("TV_SHARED_SECURITY_JOINKEY"), "shared.security.joinkey");
  EXPECT_EQ(envVarNameToKey("TV_PRODUCT_HOME"), "product.home");
}

}  // namespace
}  // namespace commons::sysconfig
