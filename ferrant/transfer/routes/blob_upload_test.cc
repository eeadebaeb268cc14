#include "ferrant/transfer/routes/blob_upload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "platform/http/testing/client.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using commons::sysconfig::testutil::TempDir;
using platform::http::testing::RawConn;
using testing::Cut;
using testing::RandomBytes;
using testing::ReadFile;
using testing::Sha;
using testing::Version;
using testing::WriteFile;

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

const std::string kStored = R"({"message":"Successfully stored file"})";
const std::string kNotAssembled = R"({"error":"Failed to assemble file"})";

// The file store, with its StoreBinary calls counted and, while shut, held at their start.
class GatedStore final : public store::BlobStore {
 public:
  explicit GatedStore(std::string dir) : inner_(store::NewFileBlobStore(std::move(dir))) {}

  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether a StoreBinary call came to the shut gate within 30 s.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }
  int Stores() const {
    std::lock_guard lock(mu_);
    return stores_;
  }

  commons::Result<store::FileInfoPtr> FileInfoByPath(const commons::Context& ctx,
                                                     std::string_view path,
                                                     const store::PieceProcessor& p) override {
    return inner_->FileInfoByPath(ctx, path, p);
  }
  commons::Result<store::ReadCloserPtr> GetBinary(const commons::Context& ctx,
                                                  std::string_view checksum) override {
    return inner_->GetBinary(ctx, checksum);
  }
  commons::Result<store::ReadCloserPtr> GetBinaryParts(
      const commons::Context& ctx, std::string_view checksum,
      std::span<const store::BlobPart> parts) override {
    return inner_->GetBinaryParts(ctx, checksum, parts);
  }
  commons::Result<store::ReadCloserPtr> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::string_view checksum, std::string_view path,
      std::span<const store::BlobPart> parts) override {
    return inner_->GetBinaryPartsByPathOrChecksum(ctx, checksum, path, parts);
  }
  commons::Status StoreBinary(const commons::Context& ctx, std::string_view checksum,
                              std::string_view path, const std::string& local,
                              store::SourceFile source) override {
    {
      std::unique_lock lock(mu_);
      ++stores_;
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
      --held_;
    }
    return inner_->StoreBinary(ctx, checksum, path, local, source);
  }

 private:
  store::BlobStorePtr inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int held_ = 0;
  int stores_ = 0;
};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A TCP relay on 127.0.0.1 in front of `upstream`, for one connection: it forwards both ways until
// the reply's header block has passed, then closes both sides, as a proxy does that gives up on a
// reply that stays silent for long.
class CuttingRelay {
 public:
  explicit CuttingRelay(uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  // Polls in short steps so that the destructor can end it whatever happened.
  bool Wait(pollfd* fds, nfds_t n) {
    while (!stop_) {
      if (::poll(fds, n, 100) > 0) return true;
    }
    return false;
  }

  void Run() {
    pollfd accepting{listen_, POLLIN, 0};
    if (!Wait(&accepting, 1)) return;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(upstream_);
    if (client >= 0 && server >= 0 &&
        ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Pump(client, server);
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  void Pump(int client, int server) {
    std::string reply;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (!Wait(fds, 2)) return;
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(server, buf, static_cast<size_t>(n))) return;
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) return;
        reply.append(buf, static_cast<size_t>(n));
        if (reply.find("\r\n\r\n") != std::string::npos) return;
      }
    }
  }

  uint16_t upstream_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The blob upload route of a service over a temporary transaction root and a file store, on a
// real server.
class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    txDir_ = root_.path() + "/tx";
    blobDir_ = root_.path() + "/blobs";
    fs::create_directories(txDir_);
    fs::create_directories(blobDir_);
    store_ = std::make_shared<GatedStore>(blobDir_);
    svc_ = std::make_shared<const TransferService>(TransferService{
        .config = nullptr,
        .blobStore = store_,
        .txDir = txDir_,
        .storedTxs = NewStoredTxs([this] { return now_.load(); }),
    });
    auto router = std::make_shared<platform::http::Router>();
    ASSERT_TRUE(router->Handle("/api/v1/upload/blob", OnBlobUpload(svc_)));
    server_ = std::make_unique<testing::LocalServer>(std::move(router));
  }

  fs::path Folder() const { return fs::path(txDir_) / kTxid; }
  // The parts of `v` in the transaction folder, as bulk uploads leave them.
  void Upload(const Version& v) const {
    fs::create_directories(Folder());
    for (size_t i = 0; i < v.info.Parts->PartsList.size(); ++i) {
      WriteFile(Folder() / v.Sum(i), v.Piece(i));
    }
  }
  static std::string Body(const Version& v, std::string path = "libs/a.bin") {
    FinishUploadRequest req;
    req.NewVersionBi = v.info;
    req.ExistingVersionBi = Cut({}).info;
    req.Path = std::move(path);
    return ToJson(req);
  }
  // Sends the call on a new connection to `port`; the reply is left to read.
  static std::unique_ptr<RawConn> Send(uint16_t port, const std::string& body) {
    auto conn = RawConn::Dial(port);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    auto sent = (*conn)->Send(
        "POST /api/v1/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-Tvcop-Txid: " +
        kTxid + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(sent) << sent.error().message();
    return std::move(*conn);
  }
  // The streamed body after the head.
  static std::string Rest(RawConn& conn) {
    std::string body;
    for (;;) {
      auto chunk = conn.ReadChunk();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message();
        return body;
      }
      if (chunk->empty()) return body;
      body += *chunk;
    }
  }
  std::string Finish(const std::string& body) const {
    auto conn = Send(server_->port(), body);
    if (!conn) return "";
    auto head = conn->ReadHead();
    if (!head || head->status != 200) {
      ADD_FAILURE() << (head ? std::to_string(head->status) : head.error().message());
      return "";
    }
    return Rest(*conn);
  }

  static inline const std::string kTxid =
      std::string(64, 'd') + "-0f8fad5b-d9cb-469f-a165-70867728950e";
  TempDir root_;
  std::string txDir_, blobDir_;
  std::atomic<tarvoskit::lru::TimePoint> now_{
      tarvoskit::lru::TimePoint(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<GatedStore> store_;
  std::shared_ptr<const TransferService> svc_;
  std::unique_ptr<testing::LocalServer> server_;
};

TEST_F(FinishTest, ACallCutByARelayAndResumedWhileItRunsEndsStoredOnce) {
  Version next = Cut({RandomBytes(300'000, 1), RandomBytes(200'000, 2)});
  Upload(next);
  const std::string body = Body(next);
  store_->Shut();

  CuttingRelay relay(server_->port());
  auto cut = Send(relay.port(), body);
  ASSERT_TRUE(cut);
  auto head = cut->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  auto lost = cut->ReadToEnd();
  EXPECT_EQ(lost.value_or(""), "") << "the relay passed the final record";
  // The first call goes on without its caller, and is held in the store.
  ASSERT_TRUE(store_->WaitHeld());

  // The sender resumes: the same call, while the first still owns the transaction.
  auto resumed = Send(server_->port(), body);
  ASSERT_TRUE(resumed);
  head = resumed->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  store_->Open();
  EXPECT_EQ(Rest(*resumed), kStored);

  EXPECT_EQ(store_->Stores(), 1);
  EXPECT_TRUE(ReadFile(fs::path(blobDir_) / next.info.Checksum) == next.bytes);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(svc_->txLocks->Size(), 0u);
}

TEST_F(FinishTest, ARepeatedCallAnswersFromWhatWasStored) {
  Version next = Cut({RandomBytes(100'000, 3), RandomBytes(50'000, 4)});
  Upload(next);
  ASSERT_EQ(Finish(Body(next)), kStored);
  ASSERT_EQ(store_->Stores(), 1);

  struct Case {
    std::string name;
    std::string body;
    bool leftovers;  // parts of a resume's uploads in the folder
    std::chrono::seconds later;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"the same call", Body(next), false, std::chrono::seconds(0), kStored},
      {"after a resume uploaded parts again", Body(next), true, std::chrono::seconds(60), kStored},
      {"another path", Body(next, "libs/other.bin"), false, std::chrono::seconds(0), kNotAssembled},
      {"once the memory expired", Body(next), false,
       std::chrono::duration_cast<std::chrono::seconds>(kStoredTxLifetime) +
           std::chrono::seconds(1),
       kNotAssembled},
  };
  for (const auto& c : cases) {
    if (c.leftovers) WriteFile(Folder() / next.Sum(0), next.Piece(0));
    now_ = now_.load() + c.later;
    EXPECT_EQ(Finish(c.body), c.reply) << c.name;
    EXPECT_EQ(store_->Stores(), 1) << c.name;
    if (c.reply == kStored) {
      EXPECT_FALSE(fs::exists(Folder())) << c.name;
    }
  }
}

}  // namespace
}  // namespace ferrant::transfer
