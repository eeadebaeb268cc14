// Filling records through field bindings, from the holder's nested map and from hand-made maps.
#include "commons/sysenv/sysconfig/unmarshal.h"

#include <functional>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "commons/crypto/known_answers_test.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace commons::sysconfig {
namespace {

namespace td = crypto::testdata;
using testutil::LogSink;
using testutil::ScopedEnv;
using testutil::TempDir;

struct Sub {
  uint16_t port = 0;
  std::string host;
};

struct Sample {
  int32_t count = 0;
  int64_t big = 0;
  bool enabled = false;
  double ratio = 0;
  std::string name;
  std::string secret;
  Duration timeout{};
  std::vector<std::string> list;
  std::vector<std::string> encrypted;
  std::vector<int> numbers;
  std::map<std::string, int> limits;
  Sub sub;
  std::string untouched = "keep";
};

struct Top {
  Sample x;
};

const Binding<Sub>& SubBinding() {
  static const Binding<Sub> b{Field("port", &Sub::port), Field("host", &Sub::host)};
  return b;
}

const Binding<Sample>& SampleBinding() {
  static const Binding<Sample> b{
      Field("count", &Sample::count),         Field("big", &Sample::big),
      Field("enabled", &Sample::enabled),     Field("ratio", &Sample::ratio),
      Field("name", &Sample::name),           Field("secret", &Sample::secret),
      Field("timeout", &Sample::timeout),     Field("list", &Sample::list),
      Field("encrypted", &Sample::encrypted), Field("numbers", &Sample::numbers),
      Field("limits", &Sample::limits),       Nested("sub", &Sample::sub, SubBinding()),
      Field("untouched", &Sample::untouched),
  };
  return b;
}

const Binding<Top>& TopBinding() {
  static const Binding<Top> b{Nested("x", &Top::x, SampleBinding())};
  return b;
}

class UnmarshalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("home/var/etc/security/master.key", std::string(td::kKey128Hex));
    env_.Set("TV_PRODUCT_HOME", dir_.path() + "/home");
  }
  HolderPtr LoadText(const std::string& yaml) {
    return Load(dir_.Write("system.yaml", yaml), WithLogger(sink_.logger()));
  }

  ScopedEnv env_;
  TempDir dir_;
  LogSink sink_;
};

TEST_F(UnmarshalTest, FillsRecordThroughHolder) {
  env_.Set("TV_X_LIST", "p,q,r");
  env_.Set("TV_X_ENABLED", "t");
  auto holder = LoadText(
      "x:\n"
      "  count: \"0x1F\"\n"
      "  big: 9000000000\n"
      "  ratio: 2\n"
      "  name: 12\n"
      "  secret: \"" +
      std::string(td::kAesGcm128Text) +
      "\"\n"
      "  encrypted: [\"" +
      std::string(td::kAesGcm128Text) +
      "\"]\n"
      "  timeout: 1m30s\n"
      "  numbers: \"1,2,3\"\n"
      "  limits:\n    a: 1\n    B: \"2\"\n"
      "  Sub:\n    Port: 8080\n    host: h\n"
      "  unknown: 1\n"
      "  nothing: ~\n");
  Top top;
  top.x.limits["z"] = 9;
  ASSERT_TRUE(holder->Unmarshal(&top, TopBinding()));
  const Sample& x = top.x;
  EXPECT_EQ(x.count, 31);
  EXPECT_EQ(x.big, 9000000000);
  EXPECT_TRUE(x.enabled);
  EXPECT_EQ(x.ratio, 2.0);
  EXPECT_EQ(x.name, "12");
  EXPECT_EQ(x.secret, "s3cr3t-Pa$$word");
  EXPECT_EQ(x.encrypted, std::vector<std::string>{std::string(td::kAesGcm128Text)});
  EXPECT_EQ(x.timeout, std::chrono::seconds(90));
  EXPECT_EQ(x.list, (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(x.numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(x.limits, (std::map<std::string, int>{{"B", 2}, {"a", 1}, {"z", 9}}));
  EXPECT_EQ(x.sub.port, 8080);
  EXPECT_EQ(x.sub.host, "h");
  EXPECT_EQ(x.untouched, "keep");
}

TEST_F(UnmarshalTest, NestedMapRules) {
  auto holder = LoadText("top:\n  gone: ~\nkeep:\n  Inner:\n    Leaf: 1\n");
  auto map = holder->UnmarshalMap();
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->count("top"), 0u);
  ASSERT_EQ(map->count("keep"), 1u);
  const ConfigMap& keep = *map->at("keep").map;
  ASSERT_EQ(keep.count("inner"), 1u);                  // parents lower-cased
  EXPECT_EQ(keep.at("inner").map->count("Leaf"), 1u);  // the last part keeps its case
}

TEST_F(UnmarshalTest, ValueAndParentOfAnotherKey) {
  env_.Set("TV_A_B", "2");
  auto holder = LoadText("a: 1\n");
  Top top;
  auto s = holder->Unmarshal(&top, TopBinding());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "invalid configuration. While trying to populate config value for key 'a.b', found a "
            "value for a parent key 'a': 1");
}

struct Weak {
  int32_t i32 = -1;
  uint16_t u16 = 1;
  int8_t i8 = 0;
  bool b = false;
  double d = 0;
  std::string s;
  Duration dur{};
  std::vector<int> vi{9};
  std::vector<std::string> vs;
  std::vector<Duration> vd;
  std::map<std::string, bool> mb;
  Sub sub;
};

const Binding<Weak>& WeakBinding() {
  static const Binding<Weak> b{
      Field("i32", &Weak::i32), Field("u16", &Weak::u16), Field("i8", &Weak::i8),
      Field("b", &Weak::b),     Field("d", &Weak::d),     Field("s", &Weak::s),
      Field("dur", &Weak::dur), Field("vi", &Weak::vi),   Field("vs", &Weak::vs),
      Field("vd", &Weak::vd),   Field("mb", &Weak::mb),   Nested("sub", &Weak::sub, SubBinding()),
  };
  return b;
}

std::string Show(const Weak& w, const std::string& field) {
  static const std::map<std::string, std::function<std::string(const Weak&)>> show = {
      {"i32", [](const Weak& w) { return Sprintf("%v", w.i32); }},
      {"u16", [](const Weak& w) { return Sprintf("%v", w.u16); }},
      {"i8", [](const Weak& w) { return Sprintf("%v", w.i8); }},
      {"b", [](const Weak& w) { return Sprintf("%v", w.b); }},
      {"d", [](const Weak& w) { return Sprintf("%v", w.d); }},
      {"s", [](const Weak& w) { return w.s; }},
      {"dur", [](const Weak& w) { return Sprintf("%v", w.dur); }},
      {"vi", [](const Weak& w) { return Sprintf("%v", w.vi); }},
      {"vs", [](const Weak& w) { return Sprintf("%q", w.vs); }},
      {"vd", [](const Weak& w) { return Sprintf("%v", w.vd); }},
      {"mb", [](const Weak& w) { return Sprintf("%v", w.mb.size()); }},
      {"sub", [](const Weak& w) { return Sprintf("%v", w.sub.port); }},
  };
  return show.at(field)(w);
}

TEST(BindingTest, WeakTyping) {
  const std::string e1 = "1 error(s) decoding:\n\n* ";
  auto sub_map = std::make_shared<ConfigMap>(ConfigMap{{"PORT", ConfigNode{Value("81"), {}}}});
  const struct {
    std::string field;
    ConfigNode in;
    std::string want;  // the field's text, or the error text
  } cases[] = {
      {"i32", {Value("0x10"), {}}, "16"},
      {"i32", {Value("010"), {}}, "8"},
      {"i32", {Value("0b101"), {}}, "5"},
      {"i32", {Value("0o17"), {}}, "15"},
      {"i32", {Value("-12"), {}}, "-12"},
      {"i32", {Value("1_000"), {}}, "1000"},
      {"i32", {Value(true), {}}, "1"},
      {"i32", {Value(2.9), {}}, "2"},
      {"i32", {Value(""), {}}, e1 + "cannot parse 'i32' as int32: invalid syntax"},
      {"i32", {Value("12abc"), {}}, e1 + "cannot parse 'i32' as int32: invalid syntax"},
      {"i32",
       {Value(int64_t{5000000000}), {}},
       e1 + "cannot parse 'i32' as int32: value out of range"},
      {"i8", {Value("128"), {}}, e1 + "cannot parse 'i8' as int8: value out of range"},
      {"i8", {Value("-128"), {}}, "-128"},
      {"u16", {Value(-1), {}}, e1 + "cannot parse 'u16' as uint16: value out of range"},
      {"u16", {Value("70000"), {}}, e1 + "cannot parse 'u16' as uint16: value out of range"},
      {"u16", {Value("-1"), {}}, e1 + "cannot parse 'u16' as uint16: invalid syntax"},
      {"u16", {Value("0xffff"), {}}, "65535"},
      {"b", {Value(""), {}}, "false"},
      {"b", {Value("T"), {}}, "true"},
      {"b", {Value(2), {}}, "true"},
      {"b", {Value(0.0), {}}, "false"},
      {"b", {Value("yes"), {}}, e1 + "cannot parse 'b' as bool: invalid syntax"},
      {"d", {Value(true), {}}, "1"},
      {"d", {Value(3), {}}, "3"},
      {"d", {Value("2.5"), {}}, "2.5"},
      {"s", {Value(12), {}}, "12"},
      {"s", {Value(1.5), {}}, "1.5"},
      {"s", {Value(1e6), {}}, "1000000"},
      {"s", {Value(false), {}}, "0"},
      {"s",
       {Value(Value::List{"a"}), {}},
       e1 + "'s' expected type 'string', got unconvertible type '[]interface {}'"},
      {"s",
       {Value(), sub_map},
       e1 + "'s' expected type 'string', got unconvertible type 'map[string]interface {}'"},
      {"dur", {Value("1m30s"), {}}, "1m30s"},
      {"dur", {Value(1500), {}}, "1.5µs"},
      {"dur", {Value("soon"), {}}, e1 + "cannot parse 'dur' as duration: invalid duration"},
      {"vi", {Value("1,2"), {}}, "[1 2]"},
      {"vi", {Value(7), {}}, "[7]"},
      {"vi", {Value(""), {}}, "[]"},
      {"vi", {Value(Value::List{"3", 4.0, true}), {}}, "[3 4 1]"},
      {"vi", {Value("1,x"), {}}, e1 + "cannot parse 'vi[1]' as int32: invalid syntax"},
      {"vs", {Value("p, q"), {}}, "[\"p\" \" q\"]"},
      {"vd", {Value("1s,2m"), {}}, "[1s 2m0s]"},
      {"mb", {Value("x"), {}}, e1 + "'mb' expected a map, got 'string'"},
      {"sub", {Value(), sub_map}, "81"},
      {"sub", {Value("x"), {}}, e1 + "'sub' expected a map, got 'string'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " <- " + (c.in.IsMap() ? "map" : c.in.value.ToString()));
    Weak w;
    auto s = WeakBinding().Decode(ConfigMap{{c.field, c.in}}, &w);
    EXPECT_EQ(s ? Show(w, c.field) : s.error().message(), c.want);
  }
}

TEST(BindingTest, NamesIgnoreCaseAndErrorsAreGathered) {
  Weak w;
  w.s = "kept";
  auto s = WeakBinding().Decode(ConfigMap{{"I32", ConfigNode{Value("5"), {}}},
                                          {"U16", ConfigNode{Value("x"), {}}},
                                          {"B", ConfigNode{Value("maybe"), {}}},
                                          {"other", ConfigNode{Value("ignored"), {}}}},
                                &w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "2 error(s) decoding:\n\n* cannot parse 'u16' as uint16: invalid syntax\n* cannot "
            "parse 'b' as bool: invalid syntax");
  EXPECT_EQ(w.i32, 5);
  EXPECT_EQ(w.s, "kept");
  EXPECT_FALSE(WeakBinding().Decode(ConfigMap{}, static_cast<Weak*>(nullptr)));
}

TEST(BindingTest, DescribesTheRecord) {
  const BindingInfo& info = SampleBinding();
  ASSERT_EQ(info.Fields().size(), 13u);
  const FieldInfo* limits = info.Find("LIMITS");
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->type->shape, TypeInfo::Shape::kMap);
  EXPECT_EQ(limits->type->name, "map[string]int32");
  EXPECT_EQ(limits->type->element->shape, TypeInfo::Shape::kScalar);
  EXPECT_EQ(info.Find("list")->type->name, "[]string");
  EXPECT_EQ(info.Find("timeout")->type->name, "duration");
  const FieldInfo* sub = info.Find("sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->type->shape, TypeInfo::Shape::kRecord);
  ASSERT_NE(sub->type->record, nullptr);
  EXPECT_EQ(sub->type->record->Find("port")->type->name, "uint16");
  EXPECT_EQ(info.Find("nope"), nullptr);
}

}  // namespace
}  // namespace commons::sysconfig
