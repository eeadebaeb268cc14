#include "p2p/tracker/client/config/file/file_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/authentication/auth_testutil.h"

namespace p2p::tracker::client::config::file {
namespace {

class FileServiceTest : public ::testing::Test {
 protected:
  std::filesystem::path Peer() const { return std::filesystem::path(etc.path()) / "peer"; }
  std::string Slurp(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  commons::sysconfig::testutil::TempDir etc;
  ServicePtr files = NewService(bearer, etc.path(), [] { return int64_t{1234}; });
};

TEST_F(FileServiceTest, BackupIsWrittenWithItsModeAndReplacesAnOldOne) {
  std::filesystem::create_directories(Peer());
  const auto path = Peer() / "peer.config.42.yaml";
  std::ofstream(path) << "an older and much longer backup of the same revision\n";
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(files->SaveConfigBackupFile(commons::Context::Background(), 42, "p2p: {}\n"));
  EXPECT_EQ(Slurp(path), "p2p: {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(sink->Lines().back().find("Saving existing config of revision 42 in backup file " +
                                      path.string()),
            std::string::npos);
}

TEST_F(FileServiceTest, RenameOfAnAbsentFileIsANotFoundError) {
  std::filesystem::create_directories(Peer());
  auto s = files->Rename(commons::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(commons::kinds::kNotFound)) << s.error().message();

  std::ofstream(Peer() / "peer.config.import.yaml") << "p2p: {}\n";
  ASSERT_TRUE(files->Rename(commons::Context::Background()));
  EXPECT_TRUE(std::filesystem::exists(Peer() / "peer.config.bootstrap.1234.yaml"));
}

TEST_F(FileServiceTest, AnUnreadableBootstrapEntryIsAnErrorAndStays) {
  // A folder by the bootstrap file's name exists but cannot be parsed.
  std::filesystem::create_directories(Peer() / "peer.config.import.yaml");
  auto loaded = files->LoadAndRename(commons::Context::Background());
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(std::filesystem::exists(Peer() / "peer.config.import.yaml"));
  EXPECT_FALSE(std::filesystem::exists(Peer() / "peer.config.bootstrap.1234.yaml"));
}

}  // namespace
}  // namespace p2p::tracker::client::config::file
