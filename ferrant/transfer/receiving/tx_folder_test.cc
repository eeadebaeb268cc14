#include "ferrant/transfer/receiving/tx_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using blob::testing::ListFolder;
using blob::testing::ReadFile;
using commons::sysconfig::testutil::TempDir;

void Write(const TempPart& temp, std::string_view bytes) {
  ASSERT_EQ(::write(temp.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(TxFolderTest, PathsAndNames) {
  EXPECT_EQ(TxFolderPath("/d/tx", "id"), "/d/tx/id");
  EXPECT_EQ(TxFolderPath("/d/tx/", "id"), "/d/tx/id");
  EXPECT_EQ(PartPath("/d/tx/id", std::string(64, 'a')), "/d/tx/id/" + std::string(64, 'a'));

  EXPECT_TRUE(IsSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(IsSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(IsSha256Hex(""));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(65, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(62, 'a') + ".."));
  EXPECT_FALSE(IsSha256Hex("../" + std::string(61, 'a')));
}

TEST(TxFolderTest, TempPartsAreCreatedWithTheirFoldersAndNeverShared) {
  TempDir root;
  std::string folder = root.path() + "/tx/id";
  std::vector<TempPart> parts;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    auto temp = CreateTempPart(folder);
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_GE(temp->fd(), 0);
    EXPECT_EQ(fs::path(temp->path()).parent_path(), fs::path(folder) / "temp");
    paths.insert(temp->path());
    parts.push_back(std::move(*temp));
  }
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_EQ(ListFolder(fs::path(folder) / "temp").size(), 20u);
  parts.clear();  // unpublished ones go with their objects
  EXPECT_TRUE(ListFolder(fs::path(folder) / "temp").empty());
}

TEST(TxFolderTest, PublishReplacesTheFinalNameAndLeavesNoTemporaryFile) {
  TempDir root;
  std::string folder = root.path() + "/id";
  ASSERT_TRUE(EnsureTxFolder(folder));
  ASSERT_TRUE(EnsureTxFolder(folder));  // idempotent
  const std::string sha = commons::crypto::primitives::Sha256Hex(std::string_view("content"));
  std::ofstream(PartPath(folder, sha)) << "stale bytes";

  auto temp = CreateTempPart(folder);
  ASSERT_TRUE(temp);
  Write(*temp, "content");
  ASSERT_TRUE(PublishPart(*temp, folder, sha));
  EXPECT_EQ(ReadFile(PartPath(folder, sha)), "content");
  EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{sha, "temp"}));
  EXPECT_TRUE(ListFolder(fs::path(folder) / "temp").empty());
}

TEST(TxFolderTest, FailedPublishRemovesOnlyItsOwnFile) {
  TempDir root;
  std::string folder = root.path() + "/id";
  auto other = CreateTempPart(folder);
  ASSERT_TRUE(other);

  auto bad = CreateTempPart(folder);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(PublishPart(*bad, folder, "../../escape"));
  EXPECT_FALSE(fs::exists(bad->path()));
  EXPECT_FALSE(fs::exists(root.path() + "/escape"));

  // The rename fails (a folder holds the name): the file goes too, the other writer's stays.
  const std::string sha(64, 'a');
  fs::create_directories(fs::path(folder) / sha / "inside");
  auto refused = CreateTempPart(folder);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(PublishPart(*refused, folder, sha));
  EXPECT_EQ(ListFolder(fs::path(folder) / "temp"),
            std::vector<std::string>{fs::path(other->path()).filename().string()});
}

TEST(TxFolderTest, ConcurrentWritersOfOnePartLeaveOneWholeFile) {
  TempDir root;
  std::string folder = root.path() + "/id";
  const std::string content(100000, 'x');
  const std::string sha = commons::crypto::primitives::Sha256Hex(content);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto temp = CreateTempPart(folder);
        ASSERT_TRUE(temp);
        for (size_t at = 0; at < content.size(); at += 10000) {
          Write(*temp, std::string_view(content).substr(at, 10000));
        }
        ASSERT_TRUE(PublishPart(*temp, folder, sha));
        EXPECT_EQ(commons::crypto::primitives::Sha256Hex(ReadFile(PartPath(folder, sha))), sha);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{sha, "temp"}));
  EXPECT_TRUE(ListFolder(fs::path(folder) / "temp").empty());
}

}  // namespace
}  // namespace ferrant::transfer
