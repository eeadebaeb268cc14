#include "ferrant/transfer/routes/source_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/io/reader.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/blob/provider.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/transfer/sending/sender.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "ferrant/transfer/txid.h"
#include "platform/http/recorder.h"

namespace ferrant::transfer {
namespace {

using platform::http::ResponseRecorder;
using testing::FakeTarget;
using testing::FixedInfo;
using ::testing::HasSubstr;
using testing::RandomBytes;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blob::RegisterBlobPartProviders();
    std::filesystem::create_directories(blobDir());
    std::filesystem::create_directories(txDir());
    svc_ = std::make_shared<const TransferService>(TransferService{
        .ctx = commons::Context::Background(),
        .config = nullptr,
        .blobStore = std::shared_ptr<store::BlobStore>(store::NewFileBlobStore(blobDir())),
        .txDir = txDir()});
  }
  void TearDown() override { httpclient::ResetClientsForTest(); }

  std::string blobDir() const { return dir_.path() + "/blobstore"; }
  std::string txDir() const { return dir_.path() + "/tx"; }

  std::string Put(std::string_view bytes) {
    std::string sha = commons::crypto::primitives::Sha256Hex(bytes);
    WriteFile(blobDir() + "/" + sha, bytes);
    return sha;
  }

  static std::unique_ptr<ResponseRecorder> Serve(const platform::http::Handler& h,
                                                 std::string method, std::string target,
                                                 std::string body,
                                                 commons::http::header::Header headers = {}) {
    auto req =
        platform::http::Request::New(std::move(method), std::move(target), std::move(headers),
                                     std::make_unique<commons::io::StringReader>(std::move(body)));
    EXPECT_TRUE(req);
    auto w = std::make_unique<ResponseRecorder>();
    h(*req, *w);
    return w;
  }

  std::unique_ptr<ResponseRecorder> BlobInfo(std::string body) {
    return Serve(OnCalcBlobInfo(svc_), "POST", "/api/v1/blobinfo/new", std::move(body));
  }

  static std::string BlobInfoBody(std::string_view sha, std::string_view mime) {
    return nlohmann::json{{"checksum", sha}, {"mime_type", mime}, {"delegate_token", "t"}}.dump();
  }

  static std::vector<int64_t> Ends(const std::string& reply) {
    auto info = blob::BlobInfoFromJsonValue(nlohmann::json::parse(reply)["blob_info"]);
    EXPECT_TRUE(info);
    std::vector<int64_t> ends;
    for (const auto& p : info->Parts->PartsList) ends.push_back(p->End);
    return ends;
  }

  commons::sysconfig::testutil::TempDir dir_;
  TransferServicePtr svc_;
};

TEST_F(EndpointsTest, BlobInfoOfAPlainBlob) {
  std::string data = RandomBytes(2500000, 3);
  std::string sha = Put(data);
  auto w = BlobInfo(BlobInfoBody(sha, "application/octet-stream"));
  ASSERT_EQ(w->StatusCode(), 200) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w->Body(), "{\"blob_info\":" + blob::ToJson(FixedInfo(data, 1000000)) + "}");
  EXPECT_EQ(Ends(w->Body()), (std::vector<int64_t>{1000000, 2000000, 2500000}));
}

TEST_F(EndpointsTest, BlobInfoFallsBackToFixedBlocksForAnUnsupportedZip) {
  // A stored entry with its sizes after the data: the zip walk cannot find its end.
  blob::testing::ZipEntry entry = blob::testing::StoredEntry("a.bin", RandomBytes(1500000, 4));
  entry.descriptor = true;
  std::string archive = blob::testing::ZipArchive({entry});
  std::string sha = Put(archive);
  auto w = BlobInfo(BlobInfoBody(sha, "application/zip"));
  ASSERT_EQ(w->StatusCode(), 200) << w->Body();
  EXPECT_EQ(w->Body(), "{\"blob_info\":" + blob::ToJson(FixedInfo(archive, 1000000)) + "}");
}

TEST_F(EndpointsTest, BlobInfoRefusals) {
  std::string empty = Put("");
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  std::vector<Case> cases = {
      {"not json", "{", 400},
      {"wrong type", R"({"checksum":5})", 400},
      {"unknown blob", BlobInfoBody(std::string(64, 'a'), "application/octet-stream"), 404},
      {"malformed checksum", BlobInfoBody("../x", "application/octet-stream"), 404},
      {"empty zip", BlobInfoBody(empty, "application/zip"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = BlobInfo(c.body);
    EXPECT_EQ(w->StatusCode(), c.status);
    auto reply = nlohmann::json::parse(w->Body(), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << w->Body();
    EXPECT_EQ(reply.size(), 1u);
    ASSERT_TRUE(reply["message"].is_string());
    EXPECT_FALSE(reply["message"].get<std::string>().empty());
  }
  // An empty blob of another type has a BlobInfo: no parts.
  auto w = BlobInfo(BlobInfoBody(empty, "text/plain"));
  EXPECT_EQ(w->StatusCode(), 200) << w->Body();
}

TEST_F(EndpointsTest, ExistingParts) {
  std::string known = *GenerateTxId(std::string(64, 'b'));
  std::string folder = txDir() + "/" + known;
  std::string a(64, '1'), b(64, '2');
  WriteFile(folder + "/" + a, "x");
  WriteFile(folder + "/" + b, "y");
  WriteFile(folder + "/reassembled.zip", "z");
  WriteFile(folder + "/temp/" + std::string(64, '3'), "w");
  std::string emptyId = *GenerateTxId(std::string(64, 'c'));
  std::filesystem::create_directories(txDir() + "/" + emptyId + "/temp");
  std::string fileId = *GenerateTxId(std::string(64, 'd'));
  WriteFile(txDir() + "/" + fileId, "not a folder");

  auto get = [&](std::string id) {
    commons::http::header::Header h;
    if (!id.empty()) h.Set(kTxidHeader, id);
    return Serve(OnExistingParts(svc_), "GET", "/api/v1/existing/parts", "", h);
  };
  auto listed = get(known);
  ASSERT_EQ(listed->StatusCode(), 200);
  auto reply = nlohmann::json::parse(listed->Body());
  EXPECT_THAT(reply["parts_checksums"].get<std::vector<std::string>>(), UnorderedElementsAre(a, b));

  EXPECT_EQ(get(*GenerateTxId(std::string(64, 'e')))->Body(), R"({"parts_checksums":null})");
  EXPECT_EQ(get(emptyId)->Body(), R"({"parts_checksums":null})");

  auto unreadable = get(fileId);
  EXPECT_EQ(unreadable->StatusCode(), 500);
  EXPECT_THAT(unreadable->Body(), StartsWith("error during reading from transaction directory: "));

  for (const std::string& bad : std::vector<std::string>{"", "../../x", known + "0"}) {
    SCOPED_TRACE(bad);
    auto w = get(bad);
    EXPECT_EQ(w->StatusCode(), 400);
    EXPECT_EQ(w->Body(), "");
  }
}

TEST(ReplicateResponseTest, CompactWithEmptiesLeftOut) {
  ReplicateResponse ok;
  ok.Message = "OK";
  ok.BytesTransferred = 20000000;
  EXPECT_EQ(ok.Encode(), R"({"message":"OK","bytes_transferred":20000000})");
  ReplicateResponse empty;
  empty.Message = "OK";
  EXPECT_EQ(empty.Encode(), R"({"message":"OK"})");
  ReplicateResponse failed;
  failed.Error = "failed to upload file";
  failed.TransactionId = "id";
  EXPECT_EQ(failed.Encode(), R"({"error":"failed to upload file","file_transaction_id":"id"})");

  ReplicateResponse read;
  ASSERT_TRUE(read.Merge(nlohmann::json::parse(R"({"bytes_transferred": 7})")));
  ASSERT_TRUE(read.Merge(nlohmann::json::parse(R"({"message":"OK","bytes_transferred":9})")));
  EXPECT_EQ(read.Message, "OK");
  EXPECT_EQ(read.BytesTransferred, 9);
  EXPECT_EQ(read.Error, "");
  EXPECT_FALSE(read.Merge(nlohmann::json::parse(R"({"bytes_transferred":"9"})")));
  EXPECT_FALSE(read.Merge(nlohmann::json::parse(R"("text")")));
}

TEST(DecodeReplicateRequestTest, Lenient) {
  auto req = DecodeReplicateRequest(
      R"({"URL":"http://t","target_version":"2","new_version_bi":{"checksum":"n","parts":{}},)"
      R"("existing_version_bi":null,"path":"r/p","extra":1} trailing)");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->TargetUrl, "http://t");
  EXPECT_EQ(req->TargetVersion, "2");
  EXPECT_EQ(req->NewVersionBi.Checksum, "n");
  EXPECT_TRUE(req->NewVersionBi.Parts);
  EXPECT_FALSE(req->ExistingVersionBi.Parts);
  EXPECT_EQ(req->Path, "r/p");
  EXPECT_FALSE(DecodeReplicateRequest(""));
  EXPECT_FALSE(DecodeReplicateRequest("[1]"));
  EXPECT_FALSE(DecodeReplicateRequest(R"({"path":1})"));
}

class ReplicateRouteTest : public EndpointsTest {
 protected:
  void SetUp() override {
    EndpointsTest::SetUp();
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    httpclient::InitExternalClient(false, false, {});
    v0_ = RandomBytes(5000000, 5);
    v1_ = v0_;
    v1_[1500000] ^= 1;
    Put(v1_);
  }

  std::string Body(std::string_view path = "repo/file.bin") {
    nlohmann::ordered_json body;
    body["url"] = target_.url();
    body["target_version"] = "2";
    body["new_version_bi"] = blob::ToJsonValue(FixedInfo(v1_, 1000000));
    body["existing_version_bi"] = blob::ToJsonValue(FixedInfo(v0_, 1000000));
    body["path"] = path;
    return body.dump();
  }

  std::unique_ptr<ResponseRecorder> Replicate(std::string body, bool token = true) {
    commons::http::header::Header h;
    if (token) h.Set(kDelegateTokenHeader, "delegate");
    return Serve(OnReplicate(svc_), "POST", "/api/v1/replicate", std::move(body), h);
  }

  FakeTarget target_;
  std::string v0_, v1_;
};

TEST_F(ReplicateRouteTest, StreamsProgressThenTheFinalRecord) {
  auto w = Replicate(Body());
  EXPECT_EQ(w->StatusCode(), 200);
  std::string body = w->Body();
  EXPECT_THAT(body, StartsWith("{\"bytes_transferred\": "));
  EXPECT_NE(body.find("}\r\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("\r\n{\"message\":\"OK\",\"bytes_transferred\":5000000}")) << body;
  auto bulks = target_.Bulks();
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0].checksums.size(), 1u);
  EXPECT_EQ(bulks[0].headers.Get("Authorization"), "Bearer delegate");
}

TEST_F(ReplicateRouteTest, RefusedBeforeTheStream) {
  auto noParts = nlohmann::json::parse(Body());
  noParts["new_version_bi"].erase("parts");
  auto nullParts = nlohmann::json::parse(Body());
  nullParts["existing_version_bi"]["parts"] = nullptr;
  struct Case {
    std::string name;
    std::string body;
    bool token;
    int status;
    std::string reply;  // prefix
  };
  std::vector<Case> cases = {
      {"not json", "nope", true, 500, ""},
      {"wrong type", R"({"url":1})", true, 500, ""},
      {"no delegate token", Body(), false, 400, "missing target token\n"},
      {"new version without parts", noParts.dump(), true, 400, "new_version_bi has no parts"},
      {"existing version with null parts", nullParts.dump(), true, 400,
       "existing_version_bi has no parts"},
      {"path with parent steps", Body("repo/../x"), true, 400, "invalid path: "},
      {"empty path", Body(""), true, 400, "invalid path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Replicate(c.body, c.token);
    EXPECT_EQ(w->StatusCode(), c.status);
    EXPECT_THAT(w->Body(), StartsWith(c.reply));
    if (c.reply.empty()) {
      EXPECT_EQ(w->Body(), "");
    }
  }
  EXPECT_TRUE(target_.Requests().empty());
}

TEST_F(ReplicateRouteTest, FailureRecordCarriesTheTransactionId) {
  target_.bulkStatus = [](int) { return 500; };
  auto w = Replicate(Body());
  EXPECT_EQ(w->StatusCode(), 200);
  std::string body = w->Body();
  size_t last = body.rfind("\r\n");
  auto record = nlohmann::json::parse(body.substr(last == std::string::npos ? 0 : last + 2));
  EXPECT_EQ(record["error"], "failed to upload file");
  std::string id = record["file_transaction_id"];
  EXPECT_EQ(id.size(), 101u);
  EXPECT_TRUE(id.starts_with(commons::crypto::primitives::Sha256Hex(v1_)));
  EXPECT_EQ(record.size(), 2u);

  // Before the registration made the external client: at once, and without an id.
  httpclient::ResetClientsForTest();
  httpclient::InitInternalClient(false, 0);
  auto early = Replicate(Body());
  EXPECT_TRUE(early->Body().ends_with("{\"error\":\"failed to upload file\"}")) << early->Body();
}

}  // namespace
}  // namespace ferrant::transfer
