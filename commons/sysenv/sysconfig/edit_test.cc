// Editing values in the loaded file tree and saving the tree back to the file.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace commons::sysconfig {
namespace {

using testutil::LogSink;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr time_t kOldTime = 1'000'000'000;

struct Record {
  int a = 1;
};

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TV_PRODUCT_HOME", dir_.path() + "/home"); }

  HolderPtr LoadText(const std::string& yaml) {
    path_ = dir_.Write("home/var/etc/system.yaml", yaml);
    SetModified(kOldTime);
    return Load(path_, WithLogger(sink_.logger()));
  }
  FileHandlerPtr LoadFile(const std::string& yaml) { return LoadText(yaml)->FileHandler(); }

  void SetModified(time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  time_t Modified() const {
    struct stat st;
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }
  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file as a fresh load sees it.
  Value Reloaded(const std::string& key) const {
    return Load(path_, WithLogger(sink_.logger()))->FileHandler()->GetValue(key).value;
  }

  ScopedEnv env_;
  TempDir dir_;
  LogSink sink_;
  std::string path_;
};

TEST_F(EditTest, NewNestedKeyIsWrittenQuotedAndExistingTextKeepsItsStyle) {
  auto holder = LoadText("name: plain\nport: 8046\n");
  auto file = holder->FileHandler();
  ASSERT_TRUE(file->SetValue("a.b.c", "text"));
  ASSERT_TRUE(file->SetValue("name", std::string("other")));
  // Edits are seen at once by readers, before any save.
  EXPECT_EQ(*holder->GetString("a.b.c"), "text");
  EXPECT_EQ(*holder->GetString("name"), "other");
  EXPECT_EQ(FileText(), "name: plain\nport: 8046\n");

  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(FileText(), "name: other\nport: 8046\na:\n  b:\n    c: \"text\"\n");
  EXPECT_EQ(Reloaded("a.b.c"), Value("text"));
}

TEST_F(EditTest, EveryAcceptedKindReadsBackAfterSave) {
  const struct {
    const char* key;
    std::function<Status(FileHandler&, const char*)> set;
    Value expected;
  } cases[] = {
      {"b", [](FileHandler& f, const char* k) { return f.SetValue(k, true); }, Value(true)},
      {"i8", [](FileHandler& f, const char* k) { return f.SetValue(k, int8_t{-8}); }, Value(-8)},
      {"u64", [](FileHandler& f, const char* k) { return f.SetValue(k, uint64_t{64}); }, Value(64)},
      {"f32", [](FileHandler& f, const char* k) { return f.SetValue(k, 0.1f); }, Value(0.1)},
      {"f64_whole", [](FileHandler& f, const char* k) { return f.SetValue(k, 5.0); }, Value(5.0)},
      {"f64_big", [](FileHandler& f, const char* k) { return f.SetValue(k, 1e6); }, Value(1e6)},
      {"text_true", [](FileHandler& f, const char* k) { return f.SetValue(k, "true"); },
       Value("true")},
      {"text_number", [](FileHandler& f, const char* k) { return f.SetValue(k, "8046"); },
       Value("8046")},
      {"text_empty", [](FileHandler& f, const char* k) { return f.SetValue(k, ""); }, Value("")},
      // Nothing on a key without a tag makes an empty text.
      {"nothing_new", [](FileHandler& f, const char* k) { return f.SetValue(k, nullptr); },
       Value("")},
      {"nothing_null", [](FileHandler& f, const char* k) { return f.SetValue(k, std::nullopt); },
       Value()},
      {"optional", [](FileHandler& f, const char* k) { return f.SetValue(k, std::optional(3)); },
       Value(3)},
      {"null_c_string",
       [](FileHandler& f, const char* k) {
         return f.SetValue(k, static_cast<const char*>(nullptr));
       },
       Value("")},
      {"vector",
       [](FileHandler& f, const char* k) {
         return f.SetValue(k, std::vector<int>{1, 2});
       },
       Value(Value::List{Value(1), Value(2)})},
      {"array",
       [](FileHandler& f, const char* k) {
         return f.SetValue(k, std::array<std::string, 2>{"x", "true"});
       },
       Value(Value::List{Value("x"), Value("true")})},
      {"value_list",
       [](FileHandler& f, const char* k) {
         return f.SetValue(k, Value(Value::List{Value(1.5), Value(false), Value()}));
       },
       Value(Value::List{Value(1.5), Value(false), Value("")})},
      // A number set over a text read from the file takes the number's type.
      {"was_text", [](FileHandler& f, const char* k) { return f.SetValue(k, 7); }, Value(7)},
  };
  auto file = LoadFile("nothing_null: ~\nwas_text: \"seven\"\n");
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(*file, c.key)) << c.key;
    EXPECT_EQ(file->GetValue(c.key).value, c.expected) << c.key << " in memory";
  }
  ASSERT_TRUE(file->Save(Context::Background()));
  for (const auto& c : cases) EXPECT_EQ(Reloaded(c.key), c.expected) << c.key << "\n" << FileText();
}

TEST_F(EditTest, RefusedValuesAndKeys) {
  auto file = LoadFile("a: 1\nn:\nl: [x]\n");

  auto duration = file->SetValue("new.key", std::chrono::seconds(1));
  ASSERT_FALSE(duration);
  const std::string& text = duration.error().message();
  EXPECT_TRUE(text.starts_with(
      "could not set value for key 'new.key': unsupported value type: std::chrono::duration<"))
      << text;
  EXPECT_TRUE(text.ends_with(" (value: 1s)")) << text;
  EXPECT_EQ(file->SetValue("new.key", Record{}).error().message(),
            "could not set value for key 'new.key': unsupported value type: "
            "commons::sysconfig::(anonymous namespace)::Record (value: ?)");
  EXPECT_EQ(file->SetValue("new.key", 'c').error().message(),
            "could not set value for key 'new.key': unsupported value type: char (value: c)");
  EXPECT_EQ(file->GetValue("new").source, ConfigSource::kNone) << "a refused value adds no key";

  EXPECT_EQ(file->SetValue("l", Value(Value::List{Value("x"), Value(Value::List{Value("y")})}))
                .error()
                .message(),
            "could not set value for key 'l': could not set slice at index 1 to value '[y]': "
            "unsupported value type: list (value: [y])");
  EXPECT_EQ(file->GetValue("l").value, Value(Value::List{Value("x")}));

  // A scalar cannot take entries; an empty value can.
  EXPECT_EQ(file->SetValue("a.b", "x").error().message(),
            "could not set value for key 'a.b': unexpected node kind at key 'a'. expected "
            "'Mapping' but found 'Scalar'");
  ASSERT_TRUE(file->SetValue("n.b", "x"));
  EXPECT_EQ(file->GetValue("n.b").value, Value("x"));
}

TEST_F(EditTest, NothingOnAListKeyMakesAnEmptyList) {
  auto holder = LoadText("l:\n  - a\n  - b\n");
  ASSERT_TRUE(holder->FileHandler()->SetValue("l", nullptr));
  EXPECT_EQ(holder->FileHandler()->GetValue("l").value, Value(Value::List{}));
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()));
  EXPECT_EQ(FileText(), "l:\n  []\n");
  EXPECT_EQ(*holder->GetRawString("l"), "");
}

TEST_F(EditTest, SaveWritesOnlyWhenTheContentChanges) {
  const std::string text = "a:\n  b: 1\n  c: \"x\"\nlist:\n  - 1\n";
  auto file = LoadFile(text);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  SetModified(kOldTime);

  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(Modified(), kOldTime) << "an unchanged tree must not rewrite the file";
  ASSERT_TRUE(file->SetValue("a.b", 1));  // the same value again
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(Modified(), kOldTime);

  ASSERT_TRUE(file->SetValue("a.b", 2));
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_NE(Modified(), kOldTime);
  EXPECT_EQ(FileText(), "a:\n  b: 2\n  c: \"x\"\nlist:\n  - 1\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  // Nothing but the file is left in its folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir_.path() + "/home/var/etc")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(EditTest, SaveOfAFileThatWasEmpty) {
  auto file = LoadFile("");
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(Modified(), kOldTime);
  EXPECT_EQ(FileText(), "");

  ASSERT_TRUE(file->SetValue("shared.node.id", "n1"));
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(FileText(), "shared:\n  node:\n    id: \"n1\"\n");
  EXPECT_EQ(Reloaded("shared.node.id"), Value("n1"));
}

TEST_F(EditTest, TextThatCannotBeWrittenFailsSaveAndLeavesTheFile) {
  auto file = LoadFile("a: 1\n");
  ASSERT_TRUE(file->SetValue("a", "bad \xff bytes"));
  auto saved = file->Save(Context::Background());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "could not save system.yaml (possibly unknown invalid character) error: invalid UTF-8 "
            "character in a scalar text");
  EXPECT_EQ(FileText(), "a: 1\n");
  EXPECT_NE(sink_.Text().find("Could not save system.yaml (possibly unknown invalid character) "
                              "error: invalid UTF-8 character in a scalar text\n"),
            std::string::npos)
      << sink_.Text();
}

TEST_F(EditTest, SaveOfAFileRemovedSinceLoadFails) {
  auto file = LoadFile("a: 1\n");
  ASSERT_TRUE(std::filesystem::remove(path_));
  auto saved = file->Save(Context::Background());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "stat " + path_ + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(EditTest, ReadersRunBesideEdits) {
  auto holder = LoadText("n: 0\nlist: [a]\n");
  auto file = holder->FileHandler();
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto n = holder->GetString("n");
        if (!n || n->empty()) ++bad_reads;
        if (holder->PrintableEffectiveConfig().find("n (File): ") == std::string::npos) {
          ++bad_reads;
        }
        (void)file->Save(Context::Background());
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(file->SetValue("n", i));
    ASSERT_TRUE(file->SetValue("list", std::vector<int>(static_cast<size_t>(i % 5), i)));
    ASSERT_TRUE(file->SetValue("extra.k" + std::to_string(i % 7), "v"));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(*holder->GetString("n"), "200");
  ASSERT_TRUE(file->Save(Context::Background()));
  EXPECT_EQ(Reloaded("n"), Value(200));
}

}  // namespace
}  // namespace commons::sysconfig
