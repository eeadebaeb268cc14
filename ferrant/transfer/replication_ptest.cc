// Replication end to end: a source and a target ferrant program (fs stores over their blob
// folders) and depotry-sim for their service ids and registrations. The replicate url names
// either the target itself or a recording relay of the test's own, which forwards to the target,
// records each request with the part lists it carries, and can answer a chosen request itself or
// end a reply cleanly before its final record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/transfer/sending/sender.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "ferrant/transfer/txid.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/http_fetch.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using standins::testing::Fetch;
using standins::testing::FetchRequest;
using standins::testing::FetchResponse;
using standins::testing::HeaderList;
using testing::FixedInfo;
using ::testing::HasSubstr;
using testing::ListFolder;
using testing::ListsOfHead;
using testing::ListsOfHeaders;
using testing::LocalServer;
using ::testing::Not;
using testing::RandomBytes;
using testing::ReadFile;
using testing::SplitComma;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::Version;

constexpr int64_t kBlock = 1000000;
constexpr size_t kSize = 20000000;
const std::string kOk20M = R"({"message":"OK","bytes_transferred":20000000})";

// One request as the relay saw it.
struct Relayed {
  std::string method;
  std::string path;
  commons::http::header::Header headers;
  // Bulk uploads: the part lists of the headers (v1) or of the head (v2).
  std::vector<int64_t> sizes;
  std::vector<std::string> checksums;
  bool v2 = false;
};

// A relay on 127.0.0.1 in front of the target. Requests are read whole, recorded and forwarded
// through the test process's own internal client; replies stream back as they come.
class RecordingRelay {
 public:
  // Answer the n-th bulk POST (0-based, arrival order) with this status instead of forwarding.
  int failBulk = -1;
  int failBulkStatus = 500;
  // Answer existing-parts queries with this status instead of forwarding (0: forward).
  int existingPartsStatus = 0;
  // Forward the finish reply without its final record, ending it cleanly.
  bool dropFinishRecord = false;

  explicit RecordingRelay(std::string target) : target_(std::move(target)) {
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    auto router = std::make_shared<platform::http::Router>();
    router->SetNotFound([this](auto& r, auto& w) { Serve(r, w); });
    server_ = std::make_unique<LocalServer>(std::move(router));
  }

  std::string url() const { return server_->url(); }

  std::vector<Relayed> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Relayed> Bulks() const {
    std::vector<Relayed> out;
    for (auto& r : Seen()) {
      if (r.path.ends_with("/bulk/upload/blob")) out.push_back(r);
    }
    return out;
  }
  std::vector<Relayed> Seen(std::string_view path) const {
    std::vector<Relayed> out;
    for (auto& r : Seen()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  void Serve(platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto body = commons::io::ReadAll(r.Body());
    if (!body) {
      w.SetStatus(400);
      (void)w.Write("");
      return;
    }
    Relayed seen{r.Method(), r.Path(), r.Headers(), {}, {}, false};
    bool bulk = seen.path.ends_with("/bulk/upload/blob");
    if (bulk) {
      seen.v2 = seen.path.starts_with("/api/v2/");
      size_t headSize = seen.v2 ? std::stoul(r.HeaderValue("X-Multi-Upload-Meta-Size")) : 0;
      auto lists =
          seen.v2 ? ListsOfHead(std::string_view(*body).substr(0, headSize)) : ListsOfHeaders(r);
      seen.sizes = std::move(lists.sizes);
      seen.checksums = std::move(lists.checksums);
    }
    int bulkIndex = -1;
    {
      std::lock_guard lock(mu_);
      if (bulk) bulkIndex = bulks_++;
      seen_.push_back(seen);
    }
    if (bulk && bulkIndex == failBulk) {
      w.SetStatus(failBulkStatus);
      (void)w.Write("");
      return;
    }
    if (seen.path == "/api/v1/existing/parts" && existingPartsStatus != 0) {
      w.SetStatus(existingPartsStatus);
      (void)w.Write("");
      return;
    }

    httpclient::Request req;
    req.method = r.Method();
    req.url = target_ + r.Target();
    for (const auto& [name, values] : r.Headers()) {
      if (name == "Host" || name == "Connection" || name == "Transfer-Encoding" ||
          name == "Content-Length" || name == "Expect" || name == "User-Agent") {
        continue;
      }
      for (const auto& v : values) req.headers.Add(name, v);
    }
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<commons::io::StringReader>(std::move(*body));
    auto resp = httpclient::InternalClient().Do(commons::Context::Background(), std::move(req), 0);
    if (!resp) {
      w.SetStatus(502);
      (void)w.Write(resp.error().message());
      return;
    }
    if (auto type = resp->headers.Get("Content-Type"); !type.empty()) {
      w.Headers().Set("Content-Type", type);
    }
    bool finish = seen.path == "/api/v1/upload/blob";
    if (finish && dropFinishRecord) {
      auto all = commons::io::ReadAll(*resp->body);
      std::string text = all ? *all : "";
      size_t cut = text.rfind("\r\n");
      text = cut == std::string::npos ? "" : text.substr(0, cut + 2);
      (void)w.WriteHeader(resp->status);
      (void)w.WriteChunk(text);
      return;  // the reply ends cleanly here
    }
    (void)w.WriteHeader(resp->status);
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = resp->body->Read(buf);
      if (!n || *n == 0) break;
      if (!w.WriteChunk(std::string_view(buf.data(), *n)) || !w.Flush()) break;
    }
  }

  std::string target_;
  mutable std::mutex mu_;
  std::vector<Relayed> seen_;
  int bulks_ = 0;
  // Last, so that it stops before what its handler touches goes.
  std::unique_ptr<LocalServer> server_;
};

// The final record of a replicate reply: the text after the last CR LF.
json FinalRecord(const std::string& body) {
  size_t last = body.rfind("\r\n");
  return json::parse(last == std::string::npos ? body : body.substr(last + 2), nullptr, false);
}

std::set<std::string> Union(const std::vector<Relayed>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests) out.insert(r.checksums.begin(), r.checksums.end());
  return out;
}

std::multiset<size_t> BatchSizes(const std::vector<Relayed>& requests) {
  std::multiset<size_t> out;
  for (const auto& r : requests) out.insert(r.checksums.size());
  return out;
}

Version MakeVersion(std::string bytes) {
  Version v{std::move(bytes), {}};
  v.info = FixedInfo(v.bytes, kBlock);
  return v;
}

// V0 of random bytes and V1 with the given blocks changed.
std::pair<Version, Version> MakeVersions(uint32_t seed, const std::vector<int>& changed) {
  std::string v0 = RandomBytes(kSize, seed);
  std::string v1 = v0;
  for (int b : changed) v1[static_cast<size_t>(b) * kBlock + 99] ^= 0x3c;
  return {MakeVersion(std::move(v0)), MakeVersion(std::move(v1))};
}

std::set<std::string> ChecksumsOf(const Version& v, const std::vector<int>& blocks) {
  std::set<std::string> out;
  for (int b : blocks) out.insert(v.info.Parts->PartsList[static_cast<size_t>(b)]->Checksum);
  return out;
}

std::vector<int> AllBlocks() {
  std::vector<int> out;
  for (int b = 0; b < static_cast<int>(kSize / kBlock); ++b) out.push_back(b);
  return out;
}

// The UPLOAD bytes of the traffic log for a repository path ("key/rest" is logged "key:rest").
int64_t UploadBytes(const std::string& log, const std::string& path) {
  std::string logged = path;
  if (size_t slash = logged.find('/'); slash != std::string::npos) logged[slash] = ':';
  int64_t sum = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("|UPLOAD|") == std::string::npos) continue;
    if (line.find("|" + logged + "|") == std::string::npos) continue;
    sum += std::stoll(line.substr(line.rfind('|') + 1));
  }
  return sum;
}

class ReplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim).release();
    for (auto** f : {&source_, &target_}) {
      FerrantOptions options;
      options.depotry_base_url = sim_->base_url();
      auto started = FerrantProcess::Start(std::move(options));
      ASSERT_TRUE(started) << started.error().message();
      *f = std::move(*started).release();
      ASSERT_TRUE((*f)->WaitReady()) << (*f)->Output();
    }
    // Only a registered source has the external client that uploads go through.
    ASSERT_TRUE(source_->WaitForLog("ferrant registered successfully.")) << source_->Output();
  }
  static void TearDownTestSuite() {
    delete source_;
    delete target_;
    delete sim_;
    source_ = target_ = nullptr;
    sim_ = nullptr;
  }

  void SetUp() override {
    if (source_ == nullptr || target_ == nullptr) FAIL() << "the programs did not start";
  }

  // V0 in both stores, V1 in the source's.
  static void Place(const Version& v0, const Version& v1) {
    testing::WriteFile(source_->BlobStoreDir() / v0.info.Checksum, v0.bytes);
    testing::WriteFile(target_->BlobStoreDir() / v0.info.Checksum, v0.bytes);
    testing::WriteFile(source_->BlobStoreDir() / v1.info.Checksum, v1.bytes);
  }

  static std::string ReplicateBody(const std::string& url, const Version& v0, const Version& v1,
                                   const std::string& path, const std::string& targetVersion) {
    json body;
    body["url"] = url;
    body["target_version"] = targetVersion;
    body["new_version_bi"] = json::parse(blob::ToJson(v1.info));
    body["existing_version_bi"] = json::parse(blob::ToJson(v0.info));
    body["path"] = path;
    return body.dump();
  }

  static FetchResponse Replicate(FerrantProcess& source, std::string body, std::string txid = "",
                                 bool token = true) {
    FetchRequest req;
    req.method = "POST";
    req.url = source.base_url() + "/api/v1/replicate";
    req.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    if (token) req.headers.push_back({"X-Auth-Token-Delegate", "delegate-token"});
    if (!txid.empty()) req.headers.push_back({"X-Tvcop-Txid", txid});
    req.body = std::move(body);
    req.timeout = std::chrono::minutes(3);
    auto resp = Fetch(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : FetchResponse{};
  }

  static FetchResponse Replicate(const std::string& url, const Version& v0, const Version& v1,
                                 const std::string& path, const std::string& targetVersion = "2",
                                 const std::string& txid = "") {
    return Replicate(*source_, ReplicateBody(url, v0, v1, path, targetVersion), txid);
  }

  static FetchResponse BlobInfo(const std::string& sha, const std::string& mime) {
    FetchRequest req;
    req.method = "POST";
    req.url = source_->base_url() + "/api/v1/blobinfo/new";
    req.body = json{{"checksum", sha}, {"mime_type", mime}, {"delegate_token", "t"}}.dump();
    auto resp = Fetch(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : FetchResponse{};
  }

  static void ExpectTargetHolds(const Version& v) {
    EXPECT_TRUE(ReadFile(target_->BlobStoreDir() / v.info.Checksum) == v.bytes)
        << "the target's blob differs from the new version";
  }

  static DepotrySim* sim_;
  static FerrantProcess* source_;
  static FerrantProcess* target_;
};

DepotrySim* ReplicationTest::sim_ = nullptr;
FerrantProcess* ReplicationTest::source_ = nullptr;
FerrantProcess* ReplicationTest::target_ = nullptr;

TEST_F(ReplicationTest, BlobInfo) {
  std::string plain = RandomBytes(2500000, 11);
  std::string plainSha = commons::crypto::primitives::Sha256Hex(plain);
  testing::WriteFile(source_->BlobStoreDir() / plainSha, plain);
  auto info = BlobInfo(plainSha, "application/octet-stream");
  ASSERT_EQ(info.status, 200) << info.body;
  auto parsed = blob::BlobInfoFromJsonValue(json::parse(info.body)["blob_info"]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Checksum, plainSha);
  std::vector<int64_t> ends;
  for (const auto& p : parsed->Parts->PartsList) ends.push_back(p->End);
  EXPECT_EQ(ends, (std::vector<int64_t>{1000000, 2000000, 2500000}));

  // A stored entry with its sizes after the data: the zip walk gives up, fixed blocks follow.
  blob::testing::ZipEntry entry = blob::testing::StoredEntry("a.bin", RandomBytes(1200000, 12));
  entry.descriptor = true;
  std::string zip = blob::testing::ZipArchive({entry});
  std::string zipSha = commons::crypto::primitives::Sha256Hex(zip);
  testing::WriteFile(source_->BlobStoreDir() / zipSha, zip);
  auto zipInfo = BlobInfo(zipSha, "application/zip");
  ASSERT_EQ(zipInfo.status, 200) << zipInfo.body;
  EXPECT_EQ(zipInfo.body, "{\"blob_info\":" + blob::ToJson(FixedInfo(zip, kBlock)) + "}");

  auto unknown = BlobInfo(std::string(64, 'f'), "application/octet-stream");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(json::parse(unknown.body, nullptr, false)["message"].is_string()) << unknown.body;

  std::string emptySha = commons::crypto::primitives::Sha256Hex("");
  testing::WriteFile(source_->BlobStoreDir() / emptySha, "");
  auto emptyZip = BlobInfo(emptySha, "application/zip");
  EXPECT_EQ(emptyZip.status, 404);
  EXPECT_TRUE(json::parse(emptyZip.body, nullptr, false)["message"].is_string()) << emptyZip.body;
}

TEST_F(ReplicationTest, ReplicateWithoutDelegateTokenSendsNothing) {
  auto [v0, v1] = MakeVersions(20, {1});
  RecordingRelay relay(target_->base_url());
  auto resp = Replicate(*source_, ReplicateBody(relay.url(), v0, v1, "libs/none.bin", "2"), "",
                        /*token=*/false);
  EXPECT_EQ(resp.status, 400);
  EXPECT_THAT(resp.body, StartsWith("missing target token"));
  EXPECT_TRUE(relay.Seen().empty());
}

TEST_F(ReplicationTest, APathWithALineBreakCannotForgeLogRecords) {
  const Version v = MakeVersion("tiny");
  const std::string forged = "2024-01-01T00:00:00.000Z [tvmove] [ERROR] forged record";
  auto resp = Replicate(*source_,
                        ReplicateBody("http://127.0.0.1:1", v, v,
                                      "libs/forged.bin\n" + forged + "\r\n" + forged, "2"),
                        "", /*token=*/false);
  EXPECT_EQ(resp.status, 400);
  const std::string log = source_->ServiceLog();
  EXPECT_THAT(log, HasSubstr("Replicate request for: libs/forged.bin\\n" + forged + "\\r\\n" +
                             forged + "\n"));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_THAT(line, Not(StartsWith(forged)));
}

TEST_F(ReplicationTest, ThreeChangedBlocksAsDepotryWouldAskForThem) {
  auto [v0, v1] = MakeVersions(21, {2, 9, 17});
  Place(v0, v1);
  // Both BlobInfos from the source, as Depotry gets them.
  auto bi0 = BlobInfo(v0.info.Checksum, "application/octet-stream");
  auto bi1 = BlobInfo(v1.info.Checksum, "application/octet-stream");
  ASSERT_EQ(bi0.status, 200);
  ASSERT_EQ(bi1.status, 200);
  json body;
  body["url"] = target_->base_url();
  body["target_version"] = "2";
  body["new_version_bi"] = json::parse(bi1.body)["blob_info"];
  body["existing_version_bi"] = json::parse(bi0.body)["blob_info"];
  body["path"] = "libs/three/blocks.bin";

  auto resp = Replicate(*source_, body.dump());
  EXPECT_EQ(resp.status, 200);
  EXPECT_THAT(resp.body, StartsWith("{\"bytes_transferred\": "));
  size_t firstEnd = resp.body.find("\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << resp.body;
  EXPECT_EQ(resp.body[firstEnd - 1], '}');
  EXPECT_TRUE(resp.body.ends_with("\r\n" + kOk20M)) << resp.body;
  ExpectTargetHolds(v1);

  // The target's traffic aggregator writes its sums every second.
  int64_t uploaded = 0;
  for (int i = 0; i < 100 && uploaded < 3 * kBlock; ++i) {
    uploaded = UploadBytes(target_->TrafficLog(), "libs/three/blocks.bin");
    if (uploaded < 3 * kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(uploaded, 3 * kBlock) << target_->TrafficLog();
}

TEST_F(ReplicationTest, BatchesThroughTheRelayInBothVersions) {
  auto [v0, v1] = MakeVersions(22, AllBlocks());
  Place(v0, v1);
  for (std::string version : {"2", ""}) {
    SCOPED_TRACE("target version '" + version + "'");
    RecordingRelay relay(target_->base_url());
    auto resp = Replicate(relay.url(), v0, v1, "libs/batches.bin", version);
    EXPECT_TRUE(resp.body.ends_with(kOk20M)) << resp.body;
    auto bulks = relay.Bulks();
    ASSERT_EQ(bulks.size(), 3u);
    EXPECT_EQ(BatchSizes(bulks), (std::multiset<size_t>{8, 9, 3}));
    EXPECT_EQ(Union(bulks), ChecksumsOf(v1, AllBlocks()));
    for (const auto& b : bulks) {
      EXPECT_EQ(b.method, "POST");
      EXPECT_EQ(b.headers.Get("Connection"), "close");
      EXPECT_EQ(b.v2, !version.empty());
      EXPECT_EQ(b.path, version.empty() ? "/api/v1/bulk/upload/blob" : "/api/v2/bulk/upload/blob");
      if (version.empty()) {
        EXPECT_EQ(SplitComma(b.headers.Get("X-Multi-Upload-Sizes")).size(), b.checksums.size());
      } else {
        EXPECT_EQ(b.headers.Get("X-Multi-Upload-Sizes"), "");
      }
    }
    auto finish = relay.Seen("/api/v1/upload/blob");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].headers.Get("Connection"), "close");
    ExpectTargetHolds(v1);
  }
}

TEST_F(ReplicationTest, AFailedBatchIsResumedWithItsTransactionId) {
  auto [v0, v1] = MakeVersions(23, AllBlocks());
  Place(v0, v1);
  std::string txid;
  {
    RecordingRelay relay(target_->base_url());
    relay.failBulk = 1;
    auto resp = Replicate(relay.url(), v0, v1, "libs/resume.bin");
    EXPECT_EQ(resp.status, 200);
    auto record = FinalRecord(resp.body);
    ASSERT_TRUE(record.is_object()) << resp.body;
    EXPECT_EQ(record["error"], "failed to upload file");
    ASSERT_TRUE(record["file_transaction_id"].is_string()) << resp.body;
    txid = record["file_transaction_id"];
    EXPECT_EQ(txid.size(), 101u);
    EXPECT_TRUE(txid.starts_with(v1.info.Checksum + "-")) << txid;
    EXPECT_TRUE(relay.Seen("/api/v1/upload/blob").empty());
  }

  // What the target kept of the failed attempt.
  std::set<std::string> held;
  for (const auto& e : fs::directory_iterator(target_->TxDir() / txid)) {
    if (e.is_regular_file()) held.insert(e.path().filename().string());
  }
  std::set<std::string> missing;
  for (const auto& sum : ChecksumsOf(v1, AllBlocks())) {
    if (!held.contains(sum)) missing.insert(sum);
  }
  ASSERT_FALSE(missing.empty());

  RecordingRelay relay(target_->base_url());
  auto resp = Replicate(relay.url(), v0, v1, "libs/resume.bin", "2", txid);
  EXPECT_TRUE(resp.body.ends_with(kOk20M)) << resp.body;
  auto queries = relay.Seen("/api/v1/existing/parts");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "GET");
  EXPECT_EQ(queries[0].headers.Get("X-Tvcop-Txid"), txid);
  auto bulks = relay.Bulks();
  EXPECT_EQ(Union(bulks), missing);
  for (const auto& b : bulks) EXPECT_EQ(b.headers.Get("X-Tvcop-Txid"), txid);
  ExpectTargetHolds(v1);
}

TEST_F(ReplicationTest, AResumeWhoseQueryIsRefusedStartsOver) {
  auto [v0, v1] = MakeVersions(24, {0, 5, 6, 19});
  Place(v0, v1);
  std::string given = *GenerateTxId(v1.info.Checksum);
  RecordingRelay relay(target_->base_url());
  relay.existingPartsStatus = 400;
  auto resp = Replicate(relay.url(), v0, v1, "libs/refused.bin", "2", given);
  EXPECT_TRUE(resp.body.ends_with(kOk20M)) << resp.body;
  EXPECT_EQ(relay.Seen("/api/v1/existing/parts").size(), 1u);
  auto bulks = relay.Bulks();
  EXPECT_EQ(Union(bulks), ChecksumsOf(v1, {0, 5, 6, 19}));
  for (const auto& b : bulks) {
    std::string used = b.headers.Get("X-Tvcop-Txid");
    EXPECT_NE(used, given);
    EXPECT_TRUE(used.starts_with(v1.info.Checksum + "-")) << used;
  }
  ExpectTargetHolds(v1);
}

TEST_F(ReplicationTest, ExistingPartsOfTheTarget) {
  auto get = [](const std::string& id) {
    FetchRequest req;
    req.url = target_->base_url() + "/api/v1/existing/parts";
    req.headers = {{"X-Tvcop-Txid", id}};
    auto resp = Fetch(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : FetchResponse{};
  };
  std::string unknown = std::string(64, 'a') + "-00000000-0000-4000-8000-000000000001";
  auto none = get(unknown);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"parts_checksums":null})");

  std::string id = std::string(64, 'a') + "-00000000-0000-4000-8000-000000000002";
  fs::path folder = target_->TxDir() / id;
  std::string a(64, '1'), b(64, '2');
  testing::WriteFile(folder / a, "a");
  testing::WriteFile(folder / b, "b");
  testing::WriteFile(folder / "reassembled.zip", "z");
  fs::create_directories(folder / "temp");
  auto two = get(id);
  EXPECT_EQ(two.status, 200);
  auto list = json::parse(two.body)["parts_checksums"].get<std::vector<std::string>>();
  EXPECT_THAT(list, UnorderedElementsAre(a, b));
  fs::remove_all(folder);
}

TEST_F(ReplicationTest, AFinishReplyWithoutItsRecordIsAFailure) {
  auto [v0, v1] = MakeVersions(25, {3});
  Place(v0, v1);
  RecordingRelay relay(target_->base_url());
  relay.dropFinishRecord = true;
  auto resp = Replicate(relay.url(), v0, v1, "libs/silent.bin");
  EXPECT_EQ(resp.status, 200);
  auto record = FinalRecord(resp.body);
  EXPECT_EQ(record["error"], "failed to upload file") << resp.body;
  EXPECT_FALSE(record.contains("message"));
  EXPECT_EQ(relay.Seen("/api/v1/upload/blob").size(), 1u);
}

TEST_F(ReplicationTest, ATargetUrlWithATrailingSlash) {
  auto [v0, v1] = MakeVersions(26, {4, 5});
  Place(v0, v1);
  RecordingRelay relay(target_->base_url());
  auto resp = Replicate(relay.url() + "/", v0, v1, "libs/slash.bin");
  EXPECT_TRUE(resp.body.ends_with(kOk20M)) << resp.body;
  for (const auto& r : relay.Seen()) EXPECT_FALSE(r.path.starts_with("//")) << r.path;
  ExpectTargetHolds(v1);
}

// A target killed (SIGKILL) while it stores the rebuilt blob, held by its test hook just before
// the blob's temporary file is renamed into place: restarted and resumed, it holds the blob
// exactly and nothing else is left in its blob folder.
TEST_F(ReplicationTest, ATargetKilledWhileStoringLeavesOnlyBlobsOnceRestartedAndResumed) {
  const fs::path marker = source_->home() / "target-store-held";
  FerrantOptions options;
  options.depotry_base_url = sim_->base_url();
  options.env = {{"FERRANT_TEST_STORE_HOLD", marker.string()}};
  auto started = FerrantProcess::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().message();
  FerrantProcess& target = **started;
  ASSERT_TRUE(target.WaitReady()) << target.Output();

  auto [v0, v1] = MakeVersions(27, {1, 8, 15});
  testing::WriteFile(source_->BlobStoreDir() / v0.info.Checksum, v0.bytes);
  testing::WriteFile(source_->BlobStoreDir() / v1.info.Checksum, v1.bytes);
  testing::WriteFile(target.BlobStoreDir() / v0.info.Checksum, v0.bytes);
  const std::string body = ReplicateBody(target.base_url(), v0, v1, "libs/killed.bin", "2");

  FetchResponse first;
  std::thread replicate([&] { first = Replicate(*source_, body); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held = fs::exists(marker);
  std::vector<std::string> during;
  if (held) {
    during = ListFolder(target.BlobStoreDir());
    target.Kill();
  }
  replicate.join();
  ASSERT_TRUE(held) << "the target never reached its store step:\n" << target.ServiceLog();
  // The window: the rebuilt blob sits under its temporary name only ("." sorts first).
  ASSERT_EQ(during.size(), 2u);
  EXPECT_THAT(during[0], StartsWith("." + v1.info.Checksum + "."));
  EXPECT_EQ(during[1], v0.info.Checksum);
  EXPECT_EQ(FinalRecord(first.body)["error"], "failed to upload file") << first.body;
  auto txs = ListFolder(target.TxDir());
  ASSERT_EQ(txs.size(), 1u);
  const std::string txid = txs[0];
  EXPECT_EQ(ListFolder(target.BlobStoreDir()), during) << "the killed store left its file";

  fs::remove(marker);
  ASSERT_TRUE(target.Restart());
  ASSERT_TRUE(target.WaitReady()) << target.Output();
  EXPECT_EQ(ListFolder(target.BlobStoreDir()), std::vector<std::string>{v0.info.Checksum});

  auto resumed = Replicate(*source_, body, txid);
  EXPECT_TRUE(resumed.body.ends_with(kOk20M)) << resumed.body;
  EXPECT_TRUE(ReadFile(target.BlobStoreDir() / v1.info.Checksum) == v1.bytes);
  std::vector<std::string> blobs{v0.info.Checksum, v1.info.Checksum};
  std::sort(blobs.begin(), blobs.end());
  EXPECT_EQ(ListFolder(target.BlobStoreDir()), blobs);
  EXPECT_FALSE(fs::exists(target.TxDir() / txid));
}

// A source that Depotry never registers: its uploads have no client to go through.
TEST(ReplicationOrderTest, BeforeTheRegistrationAReplicateFailsAtOnce) {
  auto sim = DepotrySim::Start();
  ASSERT_TRUE(sim) << sim.error().message();
  ASSERT_TRUE((*sim)->AddFault(nlohmann::ordered_json{{"method", "POST"},
                                                      {"path", "/api/ferrant/register"},
                                                      {"status", 503},
                                                      {"count", "always"}}));
  FerrantOptions options;
  options.depotry_base_url = (*sim)->base_url();
  auto source = FerrantProcess::Start(std::move(options));
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_TRUE((*source)->WaitReady()) << (*source)->Output();
  // The registration has been refused at least once by now.
  for (int i = 0; i < 100; ++i) {
    auto count = (*sim)->RouteCount("register");
    if (count && *count > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto v0 = MakeVersion(RandomBytes(3 * kBlock, 30));
  auto v1 = MakeVersion(RandomBytes(3 * kBlock, 31));
  testing::WriteFile((*source)->BlobStoreDir() / v1.info.Checksum, v1.bytes);
  RecordingRelay relay("http://127.0.0.1:1");
  json body;
  body["url"] = relay.url();
  body["target_version"] = "2";
  body["new_version_bi"] = json::parse(blob::ToJson(v1.info));
  body["existing_version_bi"] = json::parse(blob::ToJson(v0.info));
  body["path"] = "libs/early.bin";
  FetchRequest req;
  req.method = "POST";
  req.url = (*source)->base_url() + "/api/v1/replicate";
  req.headers = {{"X-Auth-Token-Delegate", "d"}, {"Expect", ""}};
  req.body = body.dump();
  auto resp = Fetch(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.ends_with(R"({"error":"failed to upload file"})")) << resp->body;
  EXPECT_TRUE(relay.Seen().empty());
  EXPECT_THAT((*source)->ServiceLog(),
              ::testing::Not(HasSubstr("ferrant registered successfully.")));
}

}  // namespace
}  // namespace ferrant::transfer
