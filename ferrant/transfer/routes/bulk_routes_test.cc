#include "ferrant/transfer/routes/bulk_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commons/crypto/sha256.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/log/traffic.h"
#include "ferrant/transfer/receiving/part_receiver.h"
#include "ferrant/transfer/receiving/tx_cleanup.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "platform/http/recorder.h"
#include "platform/http/testing/client.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using blob::testing::ListFolder;
using blob::testing::ReadFile;
using blob::testing::Sha;
using commons::sysconfig::testutil::TempDir;
using platform::http::Request;
using platform::http::ResponseRecorder;

const std::string kId = std::string(64, 'a') + "-0f8fad5b-d9cb-469f-a165-70867728950e";

// A body that hands out its bytes in small pieces, as a socket does, and may fail at the end.
class TrickleReader final : public commons::io::Reader {
 public:
  TrickleReader(std::string bytes, bool failAtEnd) : bytes_(std::move(bytes)), fail_(failAtEnd) {}
  commons::Result<size_t> Read(std::span<char> buf) override {
    if (at_ == bytes_.size()) {
      if (fail_) return commons::Unexpected(commons::Errorf("connection reset"));
      return size_t{0};
    }
    size_t n = std::min({buf.size(), bytes_.size() - at_, size_t{1000}});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool fail_;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txDir_ = root_.path() + "/tx";
    fs::create_directories(txDir_);
    svc_ = std::make_shared<const TransferService>(
        TransferService{.config = nullptr, .blobStore = nullptr, .txDir = txDir_});
    traffic_ = log::NewTraffic(100);
    logPath_ = root_.path() + "/service.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    previous_ = log::SetServiceLogger(log::NewDefaultLogger(logFd_, log::TraceLevel));
  }
  void TearDown() override {
    log::SetServiceLogger(previous_);
    ::close(logFd_);
    traffic_.Close();
  }

  struct Reply {
    int status;
    std::string body;
  };

  Reply Call(bool v2, std::vector<std::pair<std::string, std::string>> headers, std::string body,
             bool failAtEnd = false) {
    platform::http::Header h;
    for (auto& [name, value] : headers) h.Add(name, value);
    auto req =
        Request::New("POST", v2 ? "/api/v2/bulk/upload/blob" : "/api/v1/bulk/upload/blob",
                     std::move(h), std::make_unique<TrickleReader>(std::move(body), failAtEnd));
    EXPECT_TRUE(req);
    req->SetRemote("192.0.2.7", 4242);
    ResponseRecorder w;
    auto handler = v2 ? OnBulkPartUploadV2(svc_) : OnBulkPartUpload(svc_);
    handler(*req, w);
    return {w.StatusCode(), w.Body()};
  }

  Reply V1(const std::string& sizes, const std::string& checksums, std::string body,
           std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.push_back({"X-Tvcop-Txid", kId});
    extra.push_back({"X-Multi-Upload-Sizes", sizes});
    extra.push_back({"X-Multi-Upload-Checksums", checksums});
    extra.push_back({"X-Multi-Upload-Path", "libs/org/x.jar"});
    return Call(false, std::move(extra), std::move(body));
  }

  Reply V2(const std::string& head, std::string parts, std::string metaSize = "") {
    if (metaSize.empty()) metaSize = std::to_string(head.size());
    return Call(true, {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Meta-Size", metaSize}},
                head + parts);
  }

  static std::string Head(const std::vector<int64_t>& sizes,
                          const std::vector<std::string>& checksums) {
    std::string head = R"({"sizes":[)";
    for (size_t i = 0; i < sizes.size(); ++i) head += (i ? "," : "") + std::to_string(sizes[i]);
    head += R"(],"checksums":[)";
    for (size_t i = 0; i < checksums.size(); ++i) {
      head += std::string(i ? "," : "") + "\"" + checksums[i] + "\"";
    }
    return head + R"(],"path":"r/p"})";
  }

  // The traffic events posted so far.
  std::vector<log::TrafficEvent> Traffic() {
    std::vector<log::TrafficEvent> events;
    while (auto e = traffic_.TryRecv()) {
      if (*e) events.push_back(**e);
    }
    return events;
  }

  fs::path Folder() const { return fs::path(txDir_) / kId; }
  std::string Log() const { return ReadFile(logPath_); }

  TempDir root_;
  std::string txDir_;
  TransferServicePtr svc_;
  log::TrafficQueue traffic_;
  std::string logPath_;
  int logFd_ = -1;
  commons::log::LoggerPtr previous_;
};

TEST_F(ReceiverTest, V1StoresEachPartUnderItsChecksumAndPostsTheBytes) {
  const std::string a(10, 'a'), b(20, 'b');
  auto reply =
      V1("10,20", Sha(a) + "," + Sha(b), a + b, {{"X-Forwarded-For", " 10.1.2.3 , 10.9.9.9"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(ListFolder(Folder()),
            (std::vector<std::string>{std::min(Sha(a), Sha(b)), std::max(Sha(a), Sha(b)), "temp"}));
  EXPECT_EQ(ReadFile(Folder() / Sha(a)), a);
  EXPECT_EQ(ReadFile(Folder() / Sha(b)), b);
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());

  auto events = Traffic();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "UPLOAD");
  EXPECT_EQ(events[0].RemotePeerIp, "10.1.2.3");
  EXPECT_EQ(events[0].Path, "libs/org/x.jar");
  EXPECT_EQ(events[0].BytesTransferred, 30);
  EXPECT_NE(Log().find("2 Parts are uploading for: libs/org/x.jar"), std::string::npos);
}

TEST_F(ReceiverTest, AFailingPartKeepsTheEarlierOnesAndPostsOnlyStoredBytes) {
  const std::string a(10, 'a'), b(20, 'b');
  struct Case {
    std::string name;
    std::string checksums;
    std::string body;
    std::vector<std::string> kept;
    std::vector<int64_t> traffic;
  } cases[] = {
      {"second wrong", Sha(a) + "," + Sha(a), a + b, {Sha(a)}, {10}},
      {"first wrong", Sha(b) + "," + Sha(b), a + b, {}, {}},
      {"body 5 bytes short", Sha(a) + "," + Sha(b), a + b.substr(5), {Sha(a)}, {10}},
      {"checksum naming a path", Sha(a) + ",../../../escape", a + b, {Sha(a)}, {10}},
      {"upper-case checksum", Sha(a) + "," + std::string(64, 'A'), a + b, {Sha(a)}, {10}},
      {"no checksums header", "", a + b, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    auto reply = V1(c.checksums.empty() ? "10" : "10,20", c.checksums, c.body);
    EXPECT_EQ(reply.status, 500);
    std::vector<std::string> expected = c.kept;
    expected.push_back("temp");
    EXPECT_EQ(ListFolder(Folder()), expected);
    EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
    EXPECT_FALSE(fs::exists(root_.path() + "/escape"));
    std::vector<int64_t> bytes;
    for (const auto& e : Traffic()) bytes.push_back(e.BytesTransferred);
    EXPECT_EQ(bytes, c.traffic);
  }
  EXPECT_NE(Log().find("Error on processing part upload request of transaction " + kId +
                       ": computed checksum '" + Sha(b) + "' is not equal to passed checksum '" +
                       Sha(a) + "'\n"),
            std::string::npos);
  EXPECT_NE(Log().find("Error on part upload: "), std::string::npos);
}

TEST_F(ReceiverTest, RefusalsBeforeTheDiskTouchNothing) {
  const std::string a(10, 'a');
  const std::string sa = Sha(a);
  struct Case {
    std::string name;
    bool v2;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"v1 no id", false, {{"X-Multi-Upload-Sizes", "10"}, {"X-Multi-Upload-Checksums", sa}}, a},
      {"v1 id with parent steps",
       false,
       {{"X-Tvcop-Txid", "../../x"},
        {"X-Multi-Upload-Sizes", "10"},
        {"X-Multi-Upload-Checksums", sa}},
       a},
      {"v1 no sizes", false, {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Checksums", sa}}, a},
      {"v1 size not a number",
       false,
       {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Sizes", "ten"}, {"X-Multi-Upload-Checksums", sa}},
       a},
      {"v1 negative size",
       false,
       {{"X-Tvcop-Txid", kId},
        {"X-Multi-Upload-Sizes", "10,-5"},
        {"X-Multi-Upload-Checksums", sa + "," + sa}},
       a},
      {"v1 lists of unequal length",
       false,
       {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Sizes", "10,10"}, {"X-Multi-Upload-Checksums", sa}},
       a + a},
      {"v2 no id", true, {{"X-Multi-Upload-Meta-Size", "2"}}, "{}"},
      {"v2 id with parent steps",
       true,
       {{"X-Tvcop-Txid", "../../x"}, {"X-Multi-Upload-Meta-Size", "2"}},
       "{}"},
      {"v2 meta size -1", true, {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Meta-Size", "-1"}}, "{}"},
      {"v2 meta size no number",
       true,
       {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Meta-Size", "2x"}},
       "{}"},
      {"v2 meta size absent", true, {{"X-Tvcop-Txid", kId}}, "{}"},
      {"v2 head over the cap",
       true,
       {{"X-Tvcop-Txid", kId}, {"X-Multi-Upload-Meta-Size", std::to_string(kMaxBulkMetaSize + 1)}},
       "{}"},
      {"v2 negative size in the head",
       true,
       {{"X-Tvcop-Txid", kId},
        {"X-Multi-Upload-Meta-Size", std::to_string(Head({-1}, {sa}).size())}},
       Head({-1}, {sa})},
      {"v2 lists of unequal length",
       true,
       {{"X-Tvcop-Txid", kId},
        {"X-Multi-Upload-Meta-Size", std::to_string(Head({10, 10}, {sa}).size())}},
       Head({10, 10}, {sa}) + a + a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call(c.v2, c.headers, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(ListFolder(txDir_).empty());
    EXPECT_FALSE(fs::exists(root_.path() + "/x"));
    EXPECT_TRUE(Traffic().empty());
  }
  EXPECT_NE(Log().find("Transaction ID header missing from request. url: /api/v1/bulk/upload/blob"),
            std::string::npos);
  EXPECT_NE(Log().find("error parsing X-Multi-Upload-Meta-Size value: -1"), std::string::npos);
}

TEST_F(ReceiverTest, V2HeadFailuresAnswer500BeforeTheDisk) {
  struct Case {
    std::string name;
    std::string head;
    std::string metaSize;
  } cases[] = {
      {"not JSON", "this is no JSON", ""},
      {"body shorter than the head", "{}", "10"},
      {"empty head", "", "0"},
      {"a list, not a record", "[1,2]", ""},
      {"a size that is text", R"({"sizes":["10"],"checksums":["x"]})", ""},
      {"a fractional size", R"({"sizes":[1.5],"checksums":["x"]})", ""},
      {"a size beyond 64 bits", R"({"sizes":[9223372036854775808],"checksums":["x"]})", ""},
      {"a checksum that is a number", R"({"sizes":[1],"checksums":[1]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = V2(c.head, "", c.metaSize);
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(ListFolder(txDir_).empty());
    EXPECT_TRUE(Traffic().empty());
  }
}

TEST_F(ReceiverTest, V2EmptyListsMakeTheFolderAndPostZeroBytes) {
  auto reply = V2(R"({"sizes":[],"checksums":[],"path":"r/p"})", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(fs::is_directory(Folder() / "temp"));
  auto events = Traffic();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].BytesTransferred, 0);
  EXPECT_EQ(events[0].Path, "r/p");
  EXPECT_EQ(events[0].RemotePeerIp, "192.0.2.7");
}

TEST_F(ReceiverTest, V2PartsFollowTheHeadLargeOnesStreamedAndVerified) {
  const std::string small(1000, 's');
  std::string large((size_t{16} << 20) + 12345, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string empty;

  auto reply = V2(Head({1000, static_cast<int64_t>(large.size()), 0, 1000},
                       {Sha(small), Sha(large), Sha(empty), Sha(small)}),
                  small + large + small);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(ReadFile(Folder() / Sha(large)), large);
  EXPECT_EQ(ReadFile(Folder() / Sha(small)), small);
  EXPECT_TRUE(fs::exists(Folder() / Sha(empty)));
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
  auto events = Traffic();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].BytesTransferred, static_cast<int64_t>(2000 + large.size()));

  // A large part whose bytes differ from its checksum never gets a name, and its file goes.
  fs::remove_all(Folder());
  std::string altered = large;
  altered[altered.size() / 2] ^= 1;
  reply = V2(Head({static_cast<int64_t>(large.size())}, {Sha(large)}), altered);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(ListFolder(Folder()), std::vector<std::string>{"temp"});
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
  EXPECT_TRUE(Traffic().empty());
}

TEST_F(ReceiverTest, ABrokenBodyFailsThePart) {
  const std::string a(10, 'a');
  auto reply = Call(false,
                    {{"X-Tvcop-Txid", kId},
                     {"X-Multi-Upload-Sizes", "10,10"},
                     {"X-Multi-Upload-Checksums", Sha(a) + "," + Sha(a)}},
                    a + "aaaa", /*failAtEnd=*/true);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(ListFolder(Folder()), (std::vector<std::string>{Sha(a), "temp"}));
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
  EXPECT_NE(Log().find("Error on processing part upload request: connection reset"),
            std::string::npos);
}

void SetModified(const fs::path& path, std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ReceiverTest, ASlowLargePartKeepsItsFolderThroughACleanupPass) {
  constexpr size_t kBlocks = 256;  // of 1 MiB, made on demand: the part is never held whole
  auto block = [](size_t i) { return std::string(size_t{1} << 20, static_cast<char>(i * 7)); };
  commons::crypto::primitives::Sha256 hash;
  for (size_t i = 0; i < kBlocks; ++i) hash.Update(block(i));
  const std::string sha = hash.HexSum();
  const std::string head = Head({static_cast<int64_t>(kBlocks << 20)}, {sha});

  auto router = std::make_shared<platform::http::Router>();
  ASSERT_TRUE(router->Handle("/api/v2/bulk/upload/blob", OnBulkPartUploadV2(svc_)));
  testing::LocalServer server(std::move(router));
  auto conn = platform::http::testing::RawConn::Dial(server.port());
  ASSERT_TRUE(conn) << conn.error().message();
  auto& c = **conn;
  ASSERT_TRUE(
      c.Send("POST /api/v2/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Length: " +
             std::to_string(head.size() + (kBlocks << 20)) + "\r\nX-Tvcop-Txid: " + kId +
             "\r\nX-Multi-Upload-Meta-Size: " + std::to_string(head.size()) +
             "\r\nConnection: close\r\n\r\n" + head));
  for (size_t i = 0; i < kBlocks / 2; ++i) ASSERT_TRUE(c.Send(block(i)));
  // Half of the part is in its temporary file, which the writes keep young.
  const fs::path temp = Folder() / "temp";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec)) {
      if (e.file_size(ec) >= (kBlocks << 20) / 4) return true;
    }
    return false;
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(written());

  // The folders themselves have not changed since the part began, long ago.
  const auto now = std::chrono::system_clock::now();
  SetModified(temp, now - std::chrono::hours(2));
  SetModified(Folder(), now - std::chrono::hours(2));
  CleanTxDir(txDir_, *svc_->txLocks, 3600, now);
  EXPECT_TRUE(fs::exists(temp));

  for (size_t i = kBlocks / 2; i < kBlocks; ++i) ASSERT_TRUE(c.Send(block(i)));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(fs::file_size(Folder() / sha), kBlocks << 20);
  EXPECT_TRUE(ListFolder(temp).empty());
  EXPECT_EQ(svc_->txLocks->Size(), 0u);
}

TEST(BulkUploadTest, SizesHeader) {
  struct Case {
    std::string text;
    std::optional<std::vector<int64_t>> sizes;
  } cases[] = {
      {"10,20", std::vector<int64_t>{10, 20}},
      {"0", std::vector<int64_t>{0}},
      {"+7", std::vector<int64_t>{7}},
      {"9223372036854775807", std::vector<int64_t>{INT64_MAX}},
      {"", std::nullopt},
      {"10,", std::nullopt},
      {"1,,2", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::vector<int64_t>{0}},
      {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sizes = ParseSizesHeader(c.text);
    EXPECT_EQ(sizes.has_value(), c.sizes.has_value()) << c.text;
    if (sizes && c.sizes) {
      EXPECT_EQ(*sizes, *c.sizes) << c.text;
    }
    if (!sizes) {
      EXPECT_TRUE(sizes.error().Is(kBadBulkRequest)) << c.text;
    }
  }
  EXPECT_EQ(SplitChecksumsHeader(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitChecksumsHeader("a,b,"), (std::vector<std::string>{"a", "b", ""}));
}

TEST(BulkUploadTest, HeadIsReadLeniently) {
  struct Case {
    std::string head;
    std::vector<int64_t> sizes;
    std::vector<std::string> checksums;
    std::string path;
  } cases[] = {
      {R"({"sizes":[1,2],"checksums":["a","b"],"path":"r/p"})", {1, 2}, {"a", "b"}, "r/p"},
      {R"({"Sizes":[3],"CHECKSUMS":["c"],"Path":"x"} trailing bytes)", {3}, {"c"}, "x"},
      {R"({"other":{"deep":[{"sizes":[9]}]},"sizes":[4],"checksums":["d"],"n":1.5})",
       {4},
       {"d"},
       ""},
      {R"({"sizes":null,"checksums":null,"path":null})", {}, {}, ""},
      {R"({"sizes":[1,null],"checksums":[null,"e"]})", {1, 0}, {"", "e"}, ""},
      {R"({"sizes":[1],"sizes":[2]})", {2}, {}, ""},
      {"null", {}, {}, ""},
      {"  {}", {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto meta = DecodeBulkUploadMeta(c.head);
    ASSERT_TRUE(meta) << c.head << ": " << meta.error().message();
    EXPECT_EQ(meta->Sizes, c.sizes) << c.head;
    EXPECT_EQ(meta->Checksums, c.checksums) << c.head;
    EXPECT_EQ(meta->Path, c.path) << c.head;
  }
  for (std::string bad : {"", "x", "{", R"({"sizes":[1})", "[]", "1", R"({"sizes":{}})",
                          R"({"path":["r"]})", R"({"sizes":[[1]]})"}) {
    auto meta = DecodeBulkUploadMeta(bad);
    EXPECT_FALSE(meta) << bad;
    if (!meta) {
      EXPECT_FALSE(meta.error().Is(kBadBulkRequest)) << bad;
    }
  }

  // A list longer than any head within the cap can carry stops the decoding.
  std::string many = R"({"sizes":[)";
  many.reserve(kMaxBulkParts * 2 + 32);
  for (size_t i = 0; i <= kMaxBulkParts; ++i) many += i ? ",0" : "0";
  many += "]}";
  auto meta = DecodeBulkUploadMeta(many);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Is(kBadBulkRequest));
}

TEST(BulkUploadTest, RemoteClientIp) {
  auto req = Request::New("POST", "/x");
  ASSERT_TRUE(req);
  req->SetRemote("192.0.2.1", 1);
  EXPECT_EQ(GetRemoteClientIp(*req), "192.0.2.1");
  req->Headers().Set("X-Forwarded-For", " , 10.0.0.1");
  EXPECT_EQ(GetRemoteClientIp(*req), "192.0.2.1");
  req->Headers().Set("X-Forwarded-For", "\t10.0.0.2 ,10.0.0.1");
  EXPECT_EQ(GetRemoteClientIp(*req), "10.0.0.2");
}

}  // namespace
}  // namespace ferrant::transfer
