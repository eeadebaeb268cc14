#include "ferrant/config/depo_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ferrant/blob/blob_testutil.h"
#include "ferrant/config/depo_config_impl.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::config {
namespace {

namespace fs = std::filesystem;
using blob::testing::CapturingLogger;

class DepoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("depo-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "ferrant.depotry.yaml").string();
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
  }
  void TearDown() override {
    log::SetServiceLogger(previous_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }
  bool Logged(std::string_view text) const {
    for (const auto& l : logger_->Lines()) {
      if (l.text == text) return true;
    }
    return false;
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
};

TEST_F(DepoConfigTest, LoadsTheThreeKeysAndIgnoresOthers) {
  Write("baseUrl: http://127.0.0.1:1/depotry\naccessToken: 12345\nextra: [1, 2]\n");
  auto config = NewFileBasedDepoConfig(path_);
  EXPECT_EQ(config->GetBaseUrl(), "http://127.0.0.1:1/depotry");
  EXPECT_EQ(config->GetAccessToken(), "12345");
  EXPECT_EQ(config->GetNodeId(), "");
}

TEST_F(DepoConfigTest, ReloadReplacesAllValues) {
  Write("baseUrl: http://a\naccessToken: old\ndepoNodeId: n1\n");
  auto config = NewFileBasedDepoConfig(path_);
  Write("baseUrl: http://b\naccessToken: new\ndepoNodeId: n2\n");
  ASSERT_TRUE(config->Reload());
  EXPECT_EQ(config->GetBaseUrl(), "http://b");
  EXPECT_EQ(config->GetAccessToken(), "new");
  EXPECT_EQ(config->GetNodeId(), "n2");
  EXPECT_TRUE(Logged("ferrant depotry config has been refreshed successfully"));
}

TEST_F(DepoConfigTest, FailedReloadKeepsOldValues) {
  Write("baseUrl: http://a\naccessToken: old\n");
  auto config = NewFileBasedDepoConfig(path_);

  Write("baseUrl: [unclosed\n");
  auto bad = config->Reload();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("can't unmarshal yaml: ", 0), 0u) << bad.error().message();
  Write("- a list\n- not a mapping\n");
  EXPECT_FALSE(config->Reload());

  fs::remove(path_);
  auto missing = config->Reload();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "can't load depotry config from file can't read content of file " + path_ + ": open " +
                path_ + ": No such file or directory");
  EXPECT_EQ(config->GetAccessToken(), "old");
  EXPECT_EQ(config->GetBaseUrl(), "http://a");
  EXPECT_FALSE(Logged("ferrant depotry config has been refreshed successfully"));
}

TEST_F(DepoConfigTest, EmptyFileGivesEmptyValues) {
  Write("");
  auto config = NewFileBasedDepoConfig(path_);
  EXPECT_EQ(config->GetBaseUrl(), "");
  EXPECT_EQ(config->GetAccessToken(), "");
}

TEST_F(DepoConfigTest, UndecodableFileAtStartIsFatal) {
  Write("accessToken: {a: b}\n");
  EXPECT_EXIT(
      {
        log::SetServiceLogger(commons::log::NewDefaultLogger(2));
        NewFileBasedDepoConfig(path_);
      },
      ::testing::ExitedWithCode(1), "can't unmarshal yaml: ");
}

TEST(IsExistsTest, ReportsAbsenceAndOtherFailures) {
  EXPECT_TRUE(IsExists("/").first);
  auto [absent, none] = IsExists("/no/such/file/here");
  EXPECT_FALSE(absent);
  EXPECT_FALSE(none.has_value());
  // A path through a regular file fails with "not a directory": present, with the error.
  auto [present, err] = IsExists("/proc/self/exe/x");
  EXPECT_TRUE(present);
  EXPECT_TRUE(err.has_value());
}

}  // namespace
}  // namespace ferrant::config
