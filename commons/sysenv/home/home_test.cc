#include "commons/sysenv/home/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace commons::home {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TV_PRODUCT_HOME")) saved_env_ = v;
    saved_umask_ = ::umask(022);
    char tmpl[] = "/tmp/home_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    if (saved_env_) {
      ::setenv("TV_PRODUCT_HOME", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("TV_PRODUCT_HOME");
    }
    ::umask(saved_umask_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::string MakeProductHome(const std::string& name = "prod") {
    std::string dir = tmp_ + "/" + name;
    fs::create_directories(dir);
    return dir;
  }
  static void SetHome(const std::string& value) { ::setenv("TV_PRODUCT_HOME", value.c_str(), 1); }
  static void WriteFile(const std::string& path) { std::ofstream(path) << "x"; }
  static bool IsDir(const std::string& path) { return fs::is_directory(path); }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> CreatedDirs(const TarvosServiceHome& h) {
    return {h.BackupDir(),
            h.BootstrapDir(),
            h.DataDir(),
            h.EtcDir(),
            h.SecurityDir(),
            h.CustomKeysDir(),
            h.CustomTrustedCertsDir(),
            h.LogDir(),
            h.ArchivedLogDir(),
            h.WorkDir()};
  }

  std::string tmp_;
  std::optional<std::string> saved_env_;
  mode_t saved_umask_ = 022;
};

TEST(CleanPathTest, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/opt/product/", "/opt/product"},
      {"/opt//product", "/opt/product"},
      {"/opt/./product/.", "/opt/product"},
      {"/opt/x/../product", "/opt/product"},
      {"/../opt", "/opt"},
      {"home/../prod", "prod"},
      {"../a/../..", "../.."},
      {"./", "."},
      {"a/..", "."},
      {"a/b/../../../c", "../c"},
      {"..a/.b/c.", "..a/.b/c."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

TEST_F(HomeTest, LayoutFromCleanedProductHome) {
  const std::string h = MakeProductHome();
  SetHome(h + "//./");
  auto home = Create("peer");
  ASSERT_TRUE(home) << home.error().message();
  const TarvosServiceHome& s = **home;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {s.ProductHomeDir(), h},
      {s.ProductVarDir(), h + "/var"},
      {s.EtcDir(), h + "/var/etc/peer"},
      {s.SystemConfigFile(), h + "/var/etc/system.yaml"},
      {s.SecurityDir(), h + "/var/etc/security"},
      {s.CustomKeysDir(), h + "/var/etc/security/keys"},
      {s.CustomTrustedCertsDir(), h + "/var/etc/security/keys/trusted"},
      {s.DataDir(), h + "/var/data/peer"},
      {s.WorkDir(), h + "/var/work/peer"},
      {s.BackupDir(), h + "/var/backup/peer"},
      {s.BootstrapDir(), h + "/var/bootstrap/peer"},
      {s.LogDir(), h + "/var/log"},
      {s.ArchivedLogDir(), h + "/var/log/archived"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(HomeTest, CreateMakesTheTenFoldersAndNothingElse) {
  const std::string h = MakeProductHome();
  SetHome(h + "/");
  auto home = Create("peer");
  ASSERT_TRUE(home) << home.error().message();
  for (const std::string& dir : CreatedDirs(**home)) {
    EXPECT_TRUE(IsDir(dir)) << dir;
    EXPECT_EQ(ModeOf(dir), 0755u) << dir;
  }
  EXPECT_EQ(ModeOf(h + "/var"), 0755u);
  EXPECT_FALSE(fs::exists((*home)->SystemConfigFile()));

  // Every folder is there now: the second run makes nothing and still succeeds.
  auto again = Create("peer");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->EtcDir(), (*home)->EtcDir());
}

TEST_F(HomeTest, CreateHonoursTheUmask) {
  const std::string h = MakeProductHome();
  SetHome(h);
  ::umask(077);
  auto home = Create("peer");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(ModeOf((*home)->DataDir()), 0700u);
  EXPECT_EQ(ModeOf((*home)->ProductVarDir()), 0700u);
}

TEST_F(HomeTest, ProductHomeErrors) {
  const std::string file = tmp_ + "/plain";
  WriteFile(file);
  const std::string not_set =
      "could not resolve Tarvos product home directory, environment variable not set: "
      "TV_PRODUCT_HOME";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, not_set},
      {"empty", "", not_set},
      // The trailing separator is cleaned away before the query, so the file is found and
      // named by its cleaned path.
      {"plain file", file + "/",
       "the resolved Tarvos product home (using TV_PRODUCT_HOME) is not a directory: " + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      SetHome(*c.env);
    } else {
      ::unsetenv("TV_PRODUCT_HOME");
    }
    auto home = Create("peer");
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), c.want);
    auto var = ResolveProductVarDir();
    ASSERT_FALSE(var);
    EXPECT_EQ(var.error().message(), c.want);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
}

TEST_F(HomeTest, MissingProductHomeIsTheFileSystemsError) {
  const std::string missing = tmp_ + "/missing";
  SetHome(missing + "/./");
  for (const auto& err : {Create("peer").error(), ResolveProductVarDir().error()}) {
    EXPECT_TRUE(err.Is(kinds::kNotFound)) << err.message();
    EXPECT_EQ(err.message(), "stat " + missing + ": No such file or directory");
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(HomeTest, UnreadableProductHomeIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  const std::string locked = MakeProductHome("locked");
  fs::create_directory(locked + "/prod");
  fs::permissions(locked, fs::perms::none);
  SetHome(locked + "/prod");
  auto home = Create("peer");
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(home);
  EXPECT_TRUE(home.error().Is(kinds::kPermissionDenied)) << home.error().message();
  EXPECT_THAT(home.error().message(), HasSubstr(locked + "/prod"));
}

TEST_F(HomeTest, RelativeProductHomeStaysRelative) {
  MakeProductHome("prod");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_);
  SetHome("home/../prod");
  auto home = Create("peer");
  auto var = ResolveProductVarDir();
  fs::current_path(cwd);
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ((*home)->ProductHomeDir(), "prod");
  EXPECT_EQ((*home)->EtcDir(), "prod/var/etc/peer");
  ASSERT_TRUE(var) << var.error().message();
  EXPECT_EQ(*var, "prod/var");
  EXPECT_TRUE(IsDir(tmp_ + "/prod/var/etc/peer"));
}

TEST_F(HomeTest, ResolveProductVarDirCreatesNothing) {
  const std::string h = MakeProductHome();
  SetHome(h);
  auto var = ResolveProductVarDir();
  ASSERT_TRUE(var) << var.error().message();
  EXPECT_EQ(*var, h + "/var");
  EXPECT_FALSE(fs::exists(*var));
}

TEST_F(HomeTest, PlainFileAtLogFolderFailsTheArchivedLogFolder) {
  const std::string h = MakeProductHome();
  fs::create_directories(h + "/var");
  WriteFile(h + "/var/log");
  SetHome(h);
  auto home = Create("peer");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().message(), "stat " + h + "/var/log/archived: Not a directory");
  // The folders ahead of the failing one stay; the one after it was never made.
  for (const char* dir :
       {"backup/peer", "bootstrap/peer", "data/peer", "etc/peer", "etc/security/keys/trusted"}) {
    EXPECT_TRUE(IsDir(h + "/var/" + dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(h + "/var/work"));
}

TEST_F(HomeTest, ServicesShareTheCommonFolders) {
  const std::string h = MakeProductHome();
  SetHome(h);
  auto ferrant = Create("ferrant");
  auto tracker = Create("tracker");
  ASSERT_TRUE(ferrant) << ferrant.error().message();
  ASSERT_TRUE(tracker) << tracker.error().message();
  const TarvosServiceHome& a = **ferrant;
  const TarvosServiceHome& b = **tracker;
  EXPECT_EQ(a.LogDir(), b.LogDir());
  EXPECT_EQ(a.SecurityDir(), b.SecurityDir());
  EXPECT_EQ(a.SystemConfigFile(), b.SystemConfigFile());
  EXPECT_NE(a.EtcDir(), b.EtcDir());
  EXPECT_NE(a.DataDir(), b.DataDir());
  EXPECT_TRUE(IsDir(a.WorkDir()));
  EXPECT_TRUE(IsDir(b.WorkDir()));
}

TEST_F(HomeTest, ConcurrentCreatesAllSucceed) {
  SetHome(MakeProductHome());
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = Create(i % 2 ? "peer" : "p2p").has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST_F(HomeTest, EnsureDirExists) {
  const std::string file = tmp_ + "/file";
  WriteFile(file);
  // Any existing entry passes, even a plain file.
  EXPECT_TRUE(EnsureDirExists(file, 0755));

  const std::string deep = tmp_ + "/a/b/c";
  ASSERT_TRUE(EnsureDirExists(deep, 0750));
  EXPECT_EQ(ModeOf(tmp_ + "/a"), 0750u);
  EXPECT_EQ(ModeOf(deep), 0750u);

  auto under_file = EnsureDirExists(file + "/sub", 0755);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "stat " + file + "/sub: Not a directory");
}

using HomeDeathTest = HomeTest;

TEST_F(HomeDeathTest, EmptyServiceNameStopsBeforeReadingTheEnvironment) {
  // Unset, so an implementation that read the environment first would return an error instead.
  ::unsetenv("TV_PRODUCT_HOME");
  EXPECT_EXIT((void)Create(""), ::testing::ExitedWithCode(1), "serviceName is required!");
}

}  // namespace
}  // namespace commons::home
