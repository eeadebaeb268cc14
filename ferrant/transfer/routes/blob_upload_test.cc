#include "ferrant/transfer/routes/blob_upload.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferrant::transfer {
namespace {

const std::string kSha(64, 'a');

std::string Info(std::string parts) {
  return R"({"checksum":")" + kSha + R"(","parts":)" + parts + "}";
}
std::string PartsWith(std::string checksum) {
  return R"({"parts_list":[{"checksum":")" + checksum + R"(","start":0,"end":5}]})";
}

TEST(FinishUploadRequestTest, DecodeAndCheck) {
  const std::string good = PartsWith(kSha);
  struct Case {
    std::string name;
    std::string body;
    bool decodes;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"both infos with parts",
       R"({"new_version_bi":)" + Info(good) + R"(,"existing_version_bi":)" + Info("{}") +
           R"(,"path":"r/p","delegate_token":""})",
       true, true},
      {"keys in another case, unknown keys, text after the value",
       R"({"NEW_VERSION_BI":)" + Info(good) + R"(,"Existing_Version_Bi":)" + Info(good) +
           R"(,"x":1} trailing)",
       true, true},
      {"not JSON", "nope", false, false},
      {"a list", "[]", false, false},
      {"path of the wrong type",
       R"({"new_version_bi":)" + Info(good) + R"(,"existing_version_bi":)" + Info(good) +
           R"(,"path":5})",
       false, false},
      {"parts null",
       R"({"new_version_bi":)" + Info("null") + R"(,"existing_version_bi":)" + Info(good) + "}",
       true, false},
      {"existing parts absent",
       R"({"new_version_bi":)" + Info(good) + R"(,"existing_version_bi":{"checksum":")" + kSha +
           R"("}})",
       true, false},
      {"no infos at all", "{}", true, false},
      {"checksum with parent steps",
       R"({"new_version_bi":)" + Info(PartsWith("../../" + std::string(58, 'a'))) +
           R"(,"existing_version_bi":)" + Info(good) + "}",
       true, false},
      {"short checksum",
       R"({"new_version_bi":)" + Info(good) + R"(,"existing_version_bi":)" +
           Info(PartsWith("abc")) + "}",
       true, false},
  };
  for (const auto& c : cases) {
    auto req = FinishUploadRequestFromJson(c.body);
    EXPECT_EQ(req.has_value(), c.decodes) << c.name;
    if (!req) continue;
    EXPECT_EQ(CheckFinishUploadRequest(*req).has_value(), c.passes) << c.name;
  }
}

TEST(FinishUploadRequestTest, RoundTrip) {
  FinishUploadRequest req;
  req.NewVersionBi.Checksum = kSha;
  req.NewVersionBi.Parts = std::make_shared<blob::Parts>();
  req.NewVersionBi.Parts->AddPart(blob::MakePart(kSha, 0, 5));
  req.ExistingVersionBi.Parts = std::make_shared<blob::Parts>();
  req.Path = "repo/a b/c";
  std::string text = ToJson(req);
  EXPECT_EQ(text.rfind(R"({"new_version_bi":{"checksum":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("path":"repo/a b/c","delegate_token":""})"), std::string::npos) << text;

  auto back = FinishUploadRequestFromJson(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(CheckFinishUploadRequest(*back));
  EXPECT_EQ(back->Path, req.Path);
  EXPECT_EQ(back->NewVersionBi.Checksum, kSha);
  ASSERT_EQ(back->NewVersionBi.Parts->PartsList.size(), 1u);
  EXPECT_EQ(back->NewVersionBi.Parts->PartsList[0]->End, 5);
}

TEST(KeyedMutexTest, OneHolderPerKeyAndNoEntryLeftBehind) {
  KeyedMutex locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto guard = locks.Lock("tx");
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(locks.Size(), 0u);

  // Another key is not held up by a holder.
  auto held = locks.Lock("a");
  std::thread other([&] { auto guard = locks.Lock("b"); });
  other.join();
  EXPECT_EQ(locks.Size(), 1u);
}

}  // namespace
}  // namespace ferrant::transfer
