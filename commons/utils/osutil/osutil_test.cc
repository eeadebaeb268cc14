#include "commons/utils/osutil/osutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace commons::osutil {
namespace {

namespace fs = std::filesystem;

// Keeps every line at every level, trace included.
class RecordingLogger final : public log::Logger {
 public:
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }
  bool IsTraceEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }
  void Log(log::Level level, const Context&, const LocatedFormat& format,
           std::span<const FormatArg> args) override {
    std::string line(log::LevelName(level));
    line += " ";
    AppendFormatted(line, format.text, args);
    std::lock_guard guard(mu_);
    lines_.push_back(std::move(line));
  }
  std::string Text() const {
    std::lock_guard guard(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "osutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/sys-tmp");
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    // The system temporary folder is only the fallback; point it at a folder we can inspect.
    ::setenv("TMPDIR", SysTmp().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string SysTmp() const { return dir_ + "/sys-tmp"; }
  std::string Target() const { return dir_ + "/etc/system.yaml"; }
  void WriteTarget(const std::string& content, mode_t mode) {
    fs::create_directories(dir_ + "/etc");
    std::ofstream(Target(), std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(Target().c_str(), mode), 0);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(AtomicWriteTest, RenamesTempFileFromTargetFolderWithGivenBits) {
  WriteTarget("old content, longer than the new one\n", 0600);
  std::string renamed_from;
  mode_t mode_at_rename = 0;
  std::string content_at_rename;
  AtomicWriteFileHelper helper(logger_,
                               [&](const std::string& from, const std::string& to) -> Status {
                                 renamed_from = from;
                                 mode_at_rename = Mode(from);
                                 content_at_rename = Read(from);
                                 EXPECT_EQ(Read(to), "old content, longer than the new one\n");
                                 EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0);
                                 return {};
                               });

  ASSERT_TRUE(helper.WriteFile(Context::Background(), Target(), "new: 1\n", 0644));

  EXPECT_EQ(Read(Target()), "new: 1\n");
  EXPECT_EQ(Mode(Target()), 0644u);
  EXPECT_EQ(fs::path(renamed_from).parent_path(), fs::path(Target()).parent_path());
  EXPECT_TRUE(std::regex_match(fs::path(renamed_from).filename().string(),
                               std::regex("tmp-atomic-write[0-9]+")))
      << renamed_from;
  EXPECT_EQ(mode_at_rename, 0644u) << "the bits must be in place before the target changes";
  EXPECT_EQ(content_at_rename, "new: 1\n");
  EXPECT_EQ(Names(dir_ + "/etc"), std::vector<std::string>{"system.yaml"});
  EXPECT_TRUE(Names(SysTmp()).empty());

  std::string log = logger_->Text();
  for (const std::string& line :
       {"trace Created temp file: " + renamed_from,
        "trace Renaming file '" + renamed_from + "' to '" + Target() + "'",
        "trace Successfully performed atomic write to file: " + Target()}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  }

  // A new target, with the system's rename, gets the bits too, whatever the umask.
  std::string fresh = dir_ + "/etc/fresh.key";
  mode_t old_mask = ::umask(077);
  ASSERT_TRUE(AtomicWriteFileHelper().WriteFile(Context::Background(), fresh, "k", 0640));
  ::umask(old_mask);
  EXPECT_EQ(Read(fresh), "k");
  EXPECT_EQ(Mode(fresh), 0640u);
}

TEST_F(AtomicWriteTest, ReplacedTargetKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  WriteTarget("old\n", 0640);
  ASSERT_EQ(::chown(Target().c_str(), 1234, 5678), 0);
  ASSERT_TRUE(AtomicWriteFileHelper().WriteFile(Context::Background(), Target(), "new\n", 0600));
  struct stat st;
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(Target()), "new\n");
}

TEST_F(AtomicWriteTest, FailedRenameFallsBackToCopy) {
  WriteTarget("old content, longer than the new one\n", 0644);
  auto cross_device = [](const std::string& from, const std::string& to) -> Status {
    return Unexpected(Error(kinds::kUnknown, "rename " + from + " " + to + ": cross-device link"));
  };
  AtomicWriteFileHelper helper(logger_, cross_device);

  ASSERT_TRUE(helper.WriteFile(Context::Background(), Target(), "new: 1\n", 0600));
  EXPECT_EQ(Read(Target()), "new: 1\n") << "the old, longer content is cut";
  EXPECT_EQ(Mode(Target()), 0600u) << "a copied-over target takes the requested mode";
  EXPECT_EQ(Names(dir_ + "/etc"), std::vector<std::string>{"system.yaml"});
  EXPECT_NE(logger_->Text().find("falling back to copy/delete instead"), std::string::npos);

  std::string fresh = dir_ + "/etc/fresh.key";
  ASSERT_TRUE(helper.WriteFile(Context::Background(), fresh, "k", 0600));
  EXPECT_EQ(Read(fresh), "k");
  EXPECT_EQ(Mode(fresh), 0600u);
  EXPECT_EQ(Names(dir_ + "/etc"), (std::vector<std::string>{"fresh.key", "system.yaml"}));
}

TEST_F(AtomicWriteTest, BesideTargetOnlyNeverUsesTheSystemTempFolder) {
  std::string target = dir_ + "/missing/peer.key";
  fs::create_directories(SysTmp());
  AtomicWriteFileHelper helper(logger_, nullptr, TempPlacement::kBesideTargetOnly);
  auto s = helper.WriteFile(Context::Background(), target, "secret", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("failed creating temp file 'tmp-atomic-write'; error: "
                                     "createtemp " +
                                     dir_ + "/missing/tmp-atomic-write*"),
            std::string::npos)
      << s.error().message();
  EXPECT_TRUE(Names(SysTmp()).empty());
}

TEST_F(AtomicWriteTest, MissingTargetFolderFailsWithoutLeavingTempFile) {
  std::string target = dir_ + "/missing/system.yaml";
  auto s = AtomicWriteFileHelper(logger_).WriteFile(Context::Background(), target, "a: 1\n", 0644);
  ASSERT_FALSE(s);
  // The target's folder refused the temporary file, so it was made in the system's one.
  std::smatch m;
  const std::string& text = s.error().message();
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("failed performing atomic write to file: '(.*)'; failed renaming file '(.*)' to "
                 "'(.*)'\\. error: open (.*): No such file or directory")))
      << text;
  EXPECT_EQ(m[1], target);
  EXPECT_EQ(fs::path(m[2].str()).parent_path(), fs::path(SysTmp()));
  EXPECT_EQ(m[3], target);
  EXPECT_EQ(m[4], target);
  EXPECT_TRUE(Names(SysTmp()).empty());
  EXPECT_FALSE(Exists(dir_ + "/missing"));

  // Neither folder takes a temporary file.
  ::setenv("TMPDIR", (dir_ + "/no-tmp").c_str(), 1);
  s = AtomicWriteFileHelper().WriteFile(Context::Background(), target, "a: 1\n", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed performing atomic write to file: '" + target +
                "'; failed creating temp file 'tmp-atomic-write'; error: createtemp " + dir_ +
                "/no-tmp/tmp-atomic-write*: No such file or directory");
}

TEST(ExistsTest, OnlyAMissingPathDoesNotExist) {
  EXPECT_TRUE(Exists("/"));
  EXPECT_TRUE(Exists("/proc/self/status"));
  EXPECT_FALSE(Exists("/proc/self/no-such-file"));
  // Any failure other than "does not exist" counts as existing (here: a file used as a folder).
  EXPECT_TRUE(Exists("/proc/self/status/x"));
}

TEST(FileModeStringTest, ListingForm) {
  EXPECT_EQ(FileModeString(0644), "-rw-r--r--");
  EXPECT_EQ(FileModeString(0750), "-rwxr-x---");
  EXPECT_EQ(FileModeString(0), "----------");
}

}  // namespace
}  // namespace commons::osutil
