#include "ferrant/transfer/sending/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "commons/utils/stringutil/stringutil.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/traffic.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "ferrant/transfer/txid.h"

namespace ferrant::transfer {
namespace {

using ::testing::ElementsAre;
using testing::FakeTarget;
using testing::FixedInfo;
using ::testing::HasSubstr;
using testing::RandomBytes;
using ::testing::UnorderedElementsAre;

std::vector<blob::PartPtr> PartsOfSizes(const std::vector<int64_t>& sizes) {
  std::vector<blob::PartPtr> parts;
  int64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    parts.push_back(blob::MakePart("c" + std::to_string(i), offset, offset + sizes[i]));
    offset += sizes[i];
  }
  return parts;
}

TEST(CutBatchesTest, FollowsTheCountingRule) {
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    int64_t budget;
    std::vector<size_t> batchSizes;
    // The checksum each batch reports as the part it was closed at.
    std::vector<std::string> closedAt;
  };
  std::vector<int64_t> twenty(20, 1000000);
  std::vector<Case> cases = {
      {"default budget", twenty, 8000000, {8, 9, 3}, {"c8", "c17", "c19"}},
      {"budget not reached", {10, 20, 30}, 1000, {3}, {"c2"}},
      {"single part", {10}, 1000, {1}, {"c0"}},
      {"no parts", {}, 1000, {}, {}},
      // The opening part of a later batch is not counted: a big one rides with the next.
      {"parts above the budget", {10, 10, 10}, 8, {1, 2}, {"c1", "c2"}},
      {"exactly the budget", {4, 4, 4, 4}, 8, {2, 2}, {"c2", "c3"}},
      {"zero budget", {5, 5, 5}, 0, {1, 1, 1}, {"c0", "c1", "c2"}},
      {"negative budget", {5, 5}, -3, {1, 1}, {"c0", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = PartsOfSizes(c.sizes);
    auto batches = CutBatches(parts, c.budget);
    std::vector<size_t> sizes;
    std::vector<std::string> closed;
    std::vector<blob::PartPtr> flat;
    for (const auto& b : batches) {
      EXPECT_FALSE(b.parts.empty());
      sizes.push_back(b.parts.size());
      closed.push_back(b.closedAt->Checksum);
      flat.insert(flat.end(), b.parts.begin(), b.parts.end());
    }
    EXPECT_EQ(sizes, c.batchSizes);
    EXPECT_EQ(closed, c.closedAt);
    EXPECT_EQ(flat, parts) << "every part once, in order";
  }
}

TEST(JoinTargetUrlTest, OneSlashBetween) {
  EXPECT_EQ(JoinTargetUrl("http://h:1", "api/v1/upload/blob"), "http://h:1/api/v1/upload/blob");
  EXPECT_EQ(JoinTargetUrl("http://h:1/", "api/v1/upload/blob"), "http://h:1/api/v1/upload/blob");
  EXPECT_EQ(JoinTargetUrl("http://h:1/base", "api/x"), "http://h:1/base/api/x");
  EXPECT_EQ(JoinTargetUrl("http://h:1/base/", "/api/x"), "http://h:1/base/api/x");
}

TEST(GenerateTxIdTest, ChecksumDashUuidV4) {
  std::string sha(64, 'a');
  auto a = GenerateTxId(sha);
  auto b = GenerateTxId(sha);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 101u);
  EXPECT_TRUE(a->starts_with(sha + "-"));
  EXPECT_TRUE(IsValidTxid(*a)) << *a;
  EXPECT_NE(*a, *b);
  std::string uuid = a->substr(65);
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, uuid[19]))) << uuid;
  EXPECT_EQ(uuid, commons::stringutil::ToLowerAscii(uuid));
}

TEST(GetIpFromUrlTest, FirstIpv4OfTheHost) {
  auto literal = GetIpFromUrl("http://127.0.0.1:8048/path");
  EXPECT_EQ(literal.ip, "127.0.0.1");
  EXPECT_FALSE(literal.err);

  auto named = GetIpFromUrl("http://user:pw@localhost:1/");
  EXPECT_EQ(named.ip, "127.0.0.1");
  EXPECT_FALSE(named.err);

  auto v6 = GetIpFromUrl("http://[::1]:8048");
  EXPECT_EQ(v6.ip, "::1");
  ASSERT_TRUE(v6.err);
  EXPECT_EQ(v6.err->message(), "Unknown host ::1");

  auto bad = GetIpFromUrl("no-scheme");
  EXPECT_EQ(bad.ip, "no-scheme");
  EXPECT_TRUE(bad.err);
}

// A sender against a fake target, over the process's real HTTP clients and a folder store.
class UploadTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBlock = 1000;

  void SetUp() override {
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    httpclient::InitExternalClient(false, false, {});
    traffic_ = log::NewTraffic(1000);
    store_ = store::NewFileBlobStore(dir_.path());
  }
  void TearDown() override { httpclient::ResetClientsForTest(); }

  // Stores `data` and gives its BlobInfo.
  blob::BlobInfo Put(const std::string& data) {
    auto info = FixedInfo(data, kBlock);
    testing::WriteFile(std::string(dir_.path()) + "/" + info.Checksum, data);
    return info;
  }

  // V0 of n blocks, and V1 with the given blocks changed.
  void MakeVersions(int blocks, const std::vector<int>& changed) {
    v0_ = RandomBytes(static_cast<size_t>(blocks) * kBlock, 1);
    v1_ = v0_;
    for (int b : changed) v1_[static_cast<size_t>(b) * kBlock + 7] ^= 0x5a;
    existing_ = FixedInfo(v0_, kBlock);
    new_ = Put(v1_);
  }

  UploadResult Run(std::string_view txid = "", std::string_view version = "2",
                   int64_t budget = 8 * kBlock, std::string url = "", Config config = {}) {
    if (url.empty()) url = target_.url();
    return Upload(commons::Context::Background(), txid, url, "Bearer tok", new_, existing_, *store_,
                  "repo/dir/file.bin", progress_, version, budget, config);
  }

  std::vector<int64_t> Progress() {
    std::vector<int64_t> out;
    while (auto v = progress_.TryRecv()) {
      if (!*v) break;
      out.push_back(**v);
    }
    return out;
  }

  std::vector<log::TrafficEvent> Traffic() {
    std::vector<log::TrafficEvent> out;
    while (auto v = traffic_.TryRecv()) {
      if (!*v) break;
      out.push_back(**v);
    }
    return out;
  }

  std::set<std::string> ChecksumsOf(const std::vector<int>& blocks) {
    std::set<std::string> out;
    for (int b : blocks) out.insert(new_.Parts->PartsList[static_cast<size_t>(b)]->Checksum);
    return out;
  }

  commons::sysconfig::testutil::TempDir dir_;
  store::BlobStorePtr store_;
  log::TrafficQueue traffic_{1};
  commons::Channel<int64_t> progress_{1000};
  FakeTarget target_;
  std::string v0_, v1_;
  blob::BlobInfo existing_, new_;
};

TEST_F(UploadTest, SendsTheDifferenceInBatchesThenFinishes) {
  for (std::string version : {"2", ""}) {
    SCOPED_TRACE("target version '" + version + "'");
    FakeTarget target;
    std::vector<int> changed;
    for (int b = 0; b < 20; ++b) changed.push_back(b * 2);  // 20 of 40 blocks
    MakeVersions(40, changed);
    auto out = Run("", version, 8 * kBlock, target.url());
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.size, 40 * kBlock);
    EXPECT_TRUE(out.txid.starts_with(new_.Checksum + "-"));
    EXPECT_TRUE(IsValidTxid(out.txid));

    auto bulks = target.Bulks();
    std::multiset<size_t> batchSizes;
    std::set<std::string> sent;
    for (const auto& b : bulks) {
      EXPECT_EQ(b.method, "POST");
      EXPECT_EQ(b.path, version.empty() ? "/api/v1/bulk/upload/blob" : "/api/v2/bulk/upload/blob");
      EXPECT_TRUE(b.partsMatch);
      EXPECT_EQ(b.contentLength, -1) << "streamed, no declared length";
      EXPECT_EQ(b.headers.Get("Connection"), "close");
      EXPECT_EQ(b.headers.Get("Authorization"), "Bearer tok");
      EXPECT_EQ(b.headers.Get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(b.headers.Get(kTxidHeader), out.txid);
      if (version.empty()) {
        EXPECT_EQ(b.headers.Get("X-Multi-Upload-Path"), "repo/dir/file.bin");
        EXPECT_EQ(b.headers.Get("X-Multi-Upload-Meta-Size"), "");
      } else {
        EXPECT_EQ(b.metaPath, "repo/dir/file.bin");
        EXPECT_EQ(b.headers.Get("X-Multi-Upload-Sizes"), "");
      }
      batchSizes.insert(b.checksums.size());
      sent.insert(b.checksums.begin(), b.checksums.end());
    }
    EXPECT_EQ(batchSizes, (std::multiset<size_t>{8, 9, 3}));
    EXPECT_EQ(sent, ChecksumsOf(changed));

    auto finish = target.Requests("/api/v1/upload/blob");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(target.Requests().back().path, "/api/v1/upload/blob") << "finish comes last";
    EXPECT_EQ(finish[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(finish[0].headers.Get(kTxidHeader), out.txid);
    auto body = nlohmann::json::parse(finish[0].body);
    EXPECT_EQ(body["new_version_bi"]["checksum"], new_.Checksum);
    EXPECT_EQ(body["existing_version_bi"]["checksum"], existing_.Checksum);
    EXPECT_EQ(body["path"], "repo/dir/file.bin");
    EXPECT_EQ(body["delegate_token"], "");

    auto progress = Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 20 * kBlock) << "the shared bytes come first";
    int64_t sum = 0;
    for (auto p : progress) sum += p;
    EXPECT_EQ(sum, 40 * kBlock);

    int64_t downloaded = 0;
    for (const auto& e : Traffic()) {
      EXPECT_EQ(e.Action, "DOWNLOAD");
      EXPECT_EQ(e.RemotePeerIp, "127.0.0.1");
      EXPECT_EQ(e.Path, "repo/dir/file.bin");
      downloaded += e.BytesTransferred;
    }
    EXPECT_EQ(downloaded, 20 * kBlock);
  }
}

TEST_F(UploadTest, NothingToSendGoesStraightToTheFinish) {
  MakeVersions(5, {});
  auto out = Run();
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.size, 5 * kBlock);
  EXPECT_TRUE(target_.Bulks().empty());
  EXPECT_EQ(target_.Requests("/api/v1/upload/blob").size(), 1u);
  EXPECT_THAT(Progress(), ElementsAre(5 * kBlock));

  // An empty new version: size 0, still finished.
  new_ = Put("");
  auto empty = Run();
  ASSERT_TRUE(empty.status) << empty.status.error().message();
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(target_.Requests("/api/v1/upload/blob").size(), 2u);
}

TEST_F(UploadTest, ZeroBudgetSendsOnePartPerRequest) {
  MakeVersions(6, {1, 2, 4});
  auto out = Run("", "2", 0);
  ASSERT_TRUE(out.status) << out.status.error().message();
  auto bulks = target_.Bulks();
  ASSERT_EQ(bulks.size(), 3u);
  for (const auto& b : bulks) EXPECT_EQ(b.checksums.size(), 1u);
}

TEST_F(UploadTest, TrailingSlashOnTheTargetUrl) {
  MakeVersions(4, {0});
  auto out = Run("", "", 8 * kBlock, target_.url() + "/");
  ASSERT_TRUE(out.status) << out.status.error().message();
  for (const auto& r : target_.Requests()) EXPECT_FALSE(r.path.starts_with("//")) << r.path;
  EXPECT_EQ(target_.Bulks().size(), 1u);
}

TEST_F(UploadTest, AFailedBatchStopsTheTransferAndKeepsTheId) {
  MakeVersions(30, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  target_.bulkStatus = [](int n) { return n == 1 ? 500 : 200; };
  auto out = Run("", "2", 8 * kBlock, "", Config{.MaxParallelParts = 1});
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().message(), HasSubstr("failed to upload part '"));
  EXPECT_THAT(out.status.error().message(),
              HasSubstr("http request returned an error status code: 500"));
  EXPECT_TRUE(IsValidTxid(out.txid));
  EXPECT_EQ(out.size, 0);
  EXPECT_EQ(target_.Bulks().size(), 2u) << "no batch starts after the failure";
  EXPECT_TRUE(target_.Requests("/api/v1/upload/blob").empty());
}

TEST_F(UploadTest, ResumeSkipsWhatTheTargetHolds) {
  MakeVersions(10, {1, 3, 5, 7});
  auto txid = *GenerateTxId(new_.Checksum);
  auto held = ChecksumsOf({1, 5});
  target_.existingBody = nlohmann::json{{"parts_checksums", held}}.dump();
  auto out = Run(txid);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.txid, txid);

  auto queries = target_.Requests("/api/v1/existing/parts");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "GET");
  EXPECT_EQ(queries[0].headers.Get(kTxidHeader), txid);
  EXPECT_EQ(queries[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(queries[0].headers.Get("Content-Type"), "application/json");

  std::set<std::string> sent;
  for (const auto& b : target_.Bulks()) sent.insert(b.checksums.begin(), b.checksums.end());
  EXPECT_EQ(sent, ChecksumsOf({3, 7}));
  auto progress = Progress();
  EXPECT_EQ(progress.front(), 8 * kBlock);
}

TEST_F(UploadTest, ResumeWhoseQueryFailsStartsOver) {
  MakeVersions(10, {1, 3});
  auto txid = *GenerateTxId(new_.Checksum);
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool keepsId;
  };
  std::vector<Case> cases = {
      {"refused", 400, "", false},
      {"server error", 500, "", false},
      {"not json", 200, "not json", true},
      {"wrong type", 200, R"({"parts_checksums":"x"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.existingStatus = c.status;
    target.existingBody = c.body;
    auto out = Run(txid, "2", 8 * kBlock, target.url());
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.txid == txid, c.keepsId) << out.txid;
    EXPECT_TRUE(IsValidTxid(out.txid));
    std::set<std::string> sent;
    for (const auto& b : target.Bulks()) {
      sent.insert(b.checksums.begin(), b.checksums.end());
      EXPECT_EQ(b.headers.Get(kTxidHeader), out.txid);
    }
    EXPECT_EQ(sent, ChecksumsOf({1, 3}));
  }
}

TEST_F(UploadTest, TheFinishMustEndWithASuccessRecord) {
  MakeVersions(3, {0});
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool cut;
    std::string error;  // empty: success
  };
  std::vector<Case> cases = {
      {"stored", 200, R"({"message":"Successfully stored file"})", false, ""},
      {"progress then stored", 200,
       "{\"bytes_transferred\": 5}\r\n{\"message\":\"Successfully stored file\"}", false, ""},
      {"assembly failed", 200, R"({"error":"Failed to assemble file"})", false,
       "failed to upload blob info: http request returned an error Failed to assemble file\n"},
      {"no record", 200, "", false, "failed to upload blob info: no final record from target"},
      {"progress only", 200, "{\"bytes_transferred\": 5}\r\n", false,
       "failed to upload blob info: no final record from target"},
      {"cut before the end", 200, "{\"bytes_transferred\": 5}\r\n", true,
       "failed to upload blob info: failed to consume chuncked response: "},
      {"refused", 400, "", false,
       "failed to upload blob info: http request returned an error status code: 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.finishStatus = c.status;
    target.finishBody = c.body;
    target.cutFinish = c.cut;
    auto out = Run("", "2", 8 * kBlock, target.url());
    if (c.error.empty()) {
      EXPECT_TRUE(out.status) << out.status.error().message();
      EXPECT_EQ(out.size, 3 * kBlock);
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_THAT(out.status.error().message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(out.size, 0);
      EXPECT_TRUE(IsValidTxid(out.txid));
    }
  }
}

TEST_F(UploadTest, AQuietTargetFailsTheTransferButMayRebuildInSilence) {
  httpclient::ResetClientsForTest();
  httpclient::InitInternalClient(false, 0);
  httpclient::InitExternalClient(false, false, {}, std::chrono::seconds(1));
  MakeVersions(4, {1});
  struct Case {
    std::string name;
    std::string where;  // where the target goes quiet
    bool cancel;        // the service stops while it is quiet
    std::string error;  // empty: stored
  };
  std::vector<Case> cases = {
      {"bulk upload never answered", "bulk", false, "no byte moved for 1 s"},
      {"finish never answered", "finish", false, "no byte moved for 1 s"},
      {"rebuild longer than the stall period", "finish body", false, ""},
      {"service stopping during the rebuild", "finish body", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    FakeTarget target;
    target.quiet = [&, cancel = cancel](std::string_view where) {
      if (where != c.where) return;
      if (c.cancel) cancel();
      // A rebuild that takes 3 s, or silence until the sender is done.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(c.error.empty() ? 3 : 60), [&] { return over; });
    };
    auto out = Upload(ctx, "", target.url(), "Bearer tok", new_, existing_, *store_,
                      "repo/dir/file.bin", progress_, "2", 8 * kBlock);
    {
      std::lock_guard lock(mu);
      over = true;
    }
    cv.notify_all();
    if (c.error.empty()) {
      EXPECT_TRUE(out.status) << out.status.error().message();
      continue;
    }
    ASSERT_FALSE(out.status);
    EXPECT_THAT(out.status.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(IsValidTxid(out.txid));
    if (c.where == "bulk") {
      EXPECT_THAT(out.status.error().message(), HasSubstr("failed to upload part '"));
      EXPECT_TRUE(target.Requests("/api/v1/upload/blob").empty());
    } else {
      EXPECT_THAT(out.status.error().message(), HasSubstr("failed to upload blob info: "));
    }
  }
}

TEST_F(UploadTest, WithoutTheExternalClientNothingIsSent) {
  httpclient::ResetClientsForTest();
  httpclient::InitInternalClient(false, 0);
  MakeVersions(3, {0});
  auto resumed = Run("given-id");
  ASSERT_FALSE(resumed.status);
  EXPECT_EQ(resumed.txid, "given-id");
  auto fresh = Run();
  ASSERT_FALSE(fresh.status);
  EXPECT_EQ(fresh.txid, "");
  EXPECT_TRUE(target_.Requests().empty());
}

TEST_F(UploadTest, MissingBlobFailsTheBatch) {
  MakeVersions(3, {0});
  std::filesystem::remove(std::string(dir_.path()) + "/" + new_.Checksum);
  auto out = Run();
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().message(), HasSubstr("failed to upload part '"));
  EXPECT_TRUE(target_.Requests().empty());
}

}  // namespace
}  // namespace ferrant::transfer
