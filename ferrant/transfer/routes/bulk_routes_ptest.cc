// The bulk part upload routes and the transaction clean-up of the ferrant program, over real
// connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/blob_testutil.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/http_fetch.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using blob::testing::ListFolder;
using blob::testing::ReadFile;
using blob::testing::Sha;
using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using standins::testing::Fetch;
using standins::testing::FetchRequest;
using standins::testing::HeaderList;

const std::string kId = std::string(64, 'b') + "-0f8fad5b-d9cb-469f-a165-70867728950e";

// A client connection that reads the reply piece by piece, for interim replies and for bodies
// streamed without holding them.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool ok() const { return ok_; }

  bool Send(std::string_view bytes) {
    return commons::io::SendAll(fd_.get(), bytes, "").has_value();
  }
  bool SendChunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return Send(size) && Send(bytes) && Send("\r\n");
  }

  // Reads until what arrived holds `text` (true) or the connection closed or time ran out.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
    return Read(
        limit, [&] { return received_.find(text) != std::string::npos; }, false);
  }
  // Reads until the server closes the connection; false when time ran out first.
  bool ReadToClose(std::chrono::milliseconds limit) {
    return Read(
        limit, [] { return false; }, true);
  }
  const std::string& received() const { return received_; }

 private:
  // Reads until `done` holds (true); `atClose` when the connection closes first, false when time
  // ran out.
  template <class Done>
  bool Read(std::chrono::milliseconds limit, Done done, bool atClose) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return atClose;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  commons::osutil::UniqueFd fd_;
  bool ok_ = false;
  std::string received_;
};

// The status of the final reply in `wire` (interim 1xx replies skipped), or 0.
int FinalStatus(const std::string& wire) {
  size_t at = 0;
  while (at < wire.size()) {
    if (wire.compare(at, 9, "HTTP/1.1 ") != 0) return 0;
    int status = std::atoi(wire.c_str() + at + 9);
    if (status >= 200) return status;
    size_t end = wire.find("\r\n\r\n", at);
    if (end == std::string::npos) return 0;
    at = end + 4;
  }
  return 0;
}

// The peak resident size of a process in KiB.
int64_t VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

class ReceiverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }

  void StartFerrant(std::string ferrantYaml = "") {
    FerrantOptions options{.depotry_base_url = sim_->base_url()};
    options.ferrant_yaml = std::move(ferrantYaml);
    auto f = FerrantProcess::Start(std::move(options));
    ASSERT_TRUE(f) << f.error().message();
    ferrant_ = std::move(*f);
    ASSERT_TRUE(ferrant_->WaitReady()) << ferrant_->Output();
  }

  standins::testing::FetchResponse Post(std::string route, HeaderList headers, std::string body) {
    FetchRequest req;
    req.method = "POST";
    req.url = ferrant_->base_url() + route;
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto reply = Fetch(req);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : standins::testing::FetchResponse{};
  }

  standins::testing::FetchResponse V1(const std::string& sizes, const std::string& checksums,
                                      std::string body, const std::string& id = kId) {
    return Post("/api/v1/bulk/upload/blob",
                {{"X-Tvcop-Txid", id},
                 {"X-Multi-Upload-Sizes", sizes},
                 {"X-Multi-Upload-Checksums", checksums},
                 {"X-Multi-Upload-Path", "libs-local/org/x.jar"}},
                std::move(body));
  }

  standins::testing::FetchResponse V2(const std::string& metaSize, std::string body,
                                      const std::string& id = kId) {
    return Post("/api/v2/bulk/upload/blob",
                {{"X-Tvcop-Txid", id}, {"X-Multi-Upload-Meta-Size", metaSize}}, std::move(body));
  }

  fs::path Folder() const { return ferrant_->TxDir() / kId; }

  std::unique_ptr<DepotrySim> sim_;
  std::unique_ptr<FerrantProcess> ferrant_;
};

TEST_F(ReceiverProcessTest, V1StoresPartsRefusesBadRequestsAndRecordsTraffic) {
  StartFerrant();
  const std::string a(10, 'a'), b(20, 'b');

  // Refused before the disk: nothing appears under tx/ (nor beside it).
  EXPECT_EQ(V1("", Sha(a), a).status, 400);
  EXPECT_EQ(V1("10,-20", Sha(a) + "," + Sha(b), a + b).status, 400);
  EXPECT_EQ(V1("10", Sha(a), a, "../../x").status, 400);
  EXPECT_EQ(V2("2", "{}", "../../x").status, 400);
  EXPECT_TRUE(ListFolder(ferrant_->TxDir()).empty());
  EXPECT_FALSE(fs::exists(ferrant_->TxDir().parent_path().parent_path() / "x"));

  auto stored = V1("10,20", Sha(a) + "," + Sha(b), a + b);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "");
  EXPECT_EQ(ReadFile(Folder() / Sha(a)), a);
  EXPECT_EQ(ReadFile(Folder() / Sha(b)), b);

  // The traffic line of the request: the path's first "/" written as ":".
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ferrant_->TrafficLog().find("|UPLOAD|127.0.0.1|libs-local:org/x.jar|30") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(ferrant_->TrafficLog().find("|UPLOAD|127.0.0.1|libs-local:org/x.jar|30"),
            std::string::npos)
      << ferrant_->TrafficLog();

  // A wrong second checksum: the first part is kept, the second never named.
  fs::remove_all(Folder());
  const std::string c(20, 'c');
  auto wrong = V1("10,20", Sha(a) + "," + Sha(b), a + c);
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(ListFolder(Folder()), (std::vector<std::string>{Sha(a), "temp"}));
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
}

TEST_F(ReceiverProcessTest, V2HeadChecks) {
  StartFerrant();
  EXPECT_EQ(V2("-1", "{}").status, 400);
  EXPECT_EQ(V2(std::to_string((int64_t{64} << 20) + 1), "{}").status, 400);
  EXPECT_EQ(V2("6", "not js").status, 500);
  EXPECT_TRUE(ListFolder(ferrant_->TxDir()).empty());

  const std::string head = R"({"sizes":[],"checksums":[],"path":"r/p"})";
  EXPECT_EQ(V2(std::to_string(head.size()), head).status, 200);
  EXPECT_TRUE(fs::is_directory(Folder() / "temp"));
}

TEST_F(ReceiverProcessTest, ConcurrentUploadsOfOnePartLeaveOneWholeFile) {
  StartFerrant();
  std::string part(1'000'000, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string sha = Sha(part);
  for (int round = 0; round < 100; ++round) {
    auto first = std::async(std::launch::async, [&] { return V1("1000000", sha, part).status; });
    auto second = std::async(std::launch::async, [&] { return V1("1000000", sha, part).status; });
    ASSERT_EQ(first.get(), 200) << "round " << round;
    ASSERT_EQ(second.get(), 200) << "round " << round;
  }
  EXPECT_EQ(ListFolder(Folder()), (std::vector<std::string>{sha, "temp"}));
  EXPECT_EQ(Sha(ReadFile(Folder() / sha)), sha);
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
}

TEST_F(ReceiverProcessTest, ALargePartIsStreamedWithBoundedMemory) {
  StartFerrant();
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr size_t kBlocks = 256;
  // The part is made block by block, twice (once for its checksum, once to send it), so the test
  // never holds it whole either.
  auto block = [](size_t index, std::string& out) {
    out.resize(kBlock);
    uint64_t x = 0x9e3779b97f4a7c15ull * (index + 1);
    for (size_t i = 0; i < kBlock; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
  };
  commons::crypto::primitives::Sha256 hash;
  std::string bytes;
  for (size_t i = 0; i < kBlocks; ++i) {
    block(i, bytes);
    hash.Update(bytes);
  }
  const std::string sha = hash.HexSum();
  const std::string head = R"({"sizes":[)" + std::to_string(kBlock * kBlocks) +
                           R"(],"checksums":[")" + sha + R"("],"path":"r/big.bin"})";

  // Warm the request path first, so that only the large part's own cost is measured.
  const std::string small(1000, 's');
  const std::string smallHead =
      R"({"sizes":[1000],"checksums":[")" + Sha(small) + R"("],"path":"r/s"})";
  ASSERT_EQ(V2(std::to_string(smallHead.size()), smallHead + small).status, 200);
  const int64_t before = VmHwmKb(ferrant_->pid());
  ASSERT_GT(before, 0);

  Conn conn(ferrant_->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(
      conn.Send("POST /api/v2/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Transfer-Encoding: chunked\r\nConnection: close\r\n"
                "X-Tvcop-Txid: " +
                kId + "\r\nX-Multi-Upload-Meta-Size: " + std::to_string(head.size()) + "\r\n\r\n"));
  ASSERT_TRUE(conn.SendChunk(head));
  for (size_t i = 0; i < kBlocks; ++i) {
    block(i, bytes);
    ASSERT_TRUE(conn.SendChunk(bytes)) << "block " << i;
  }
  ASSERT_TRUE(conn.Send("0\r\n\r\n"));
  ASSERT_TRUE(conn.ReadToClose(std::chrono::seconds(120))) << conn.received();
  EXPECT_EQ(FinalStatus(conn.received()), 200) << conn.received();

  const int64_t after = VmHwmKb(ferrant_->pid());
  EXPECT_LT(after - before, 32 * 1024) << "VmHWM " << before << " kB -> " << after << " kB";
  EXPECT_EQ(fs::file_size(Folder() / sha), kBlock * kBlocks);
  EXPECT_TRUE(ListFolder(Folder() / "temp").empty());
}

TEST_F(ReceiverProcessTest, ManyConcurrentPartsKeepMemoryBounded) {
  StartFerrant();
  constexpr int kUploads = 64;
  constexpr size_t kPartSize = size_t{16} << 20;
  std::string part(kPartSize, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string sha = Sha(part);
  auto txid = [](int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "-0f8fad5b-d9cb-469f-a165-%012d", i);
    return std::string(64, 'c') + uuid;
  };

  const std::string small(1000, 's');
  ASSERT_EQ(V1("1000", Sha(small), small).status, 200);
  const int64_t before = VmHwmKb(ferrant_->pid());
  ASSERT_GT(before, 0);

  // Every upload sends all but its last byte, then waits for the others, so that all of them
  // are inside the receiver at once.
  std::atomic<int> waiting{0};
  auto upload = [&](int i) {
    Conn conn(ferrant_->port());
    if (!conn.ok()) return 0;
    bool sent = conn.Send(
        "POST /api/v1/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(kPartSize) + "\r\nX-Tvcop-Txid: " + txid(i) +
        "\r\nX-Multi-Upload-Sizes: " + std::to_string(kPartSize) +
        "\r\nX-Multi-Upload-Checksums: " + sha + "\r\nX-Multi-Upload-Path: r/p\r\n\r\n");
    sent = sent && conn.Send(std::string_view(part).substr(0, kPartSize - 1));
    ++waiting;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waiting.load() < kUploads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!sent || !conn.Send(std::string_view(part).substr(kPartSize - 1))) return 0;
    if (!conn.ReadToClose(std::chrono::seconds(120))) return 0;
    return FinalStatus(conn.received());
  };
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < kUploads; ++i) uploads.push_back(std::async(std::launch::async, upload, i));
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(uploads[i].get(), 200) << "upload " << i;

  const int64_t after = VmHwmKb(ferrant_->pid());
  EXPECT_LT(after - before, 64 * 1024) << "VmHWM " << before << " kB -> " << after << " kB";
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(fs::file_size(ferrant_->TxDir() / txid(i) / sha), kPartSize) << "upload " << i;
  }
}

TEST_F(ReceiverProcessTest, ExpectContinueIsAnsweredBeforeTheBody) {
  StartFerrant();
  const std::string part(8 << 20, 'p');
  Conn conn(ferrant_->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: " +
      std::to_string(part.size()) +
      "\r\nExpect: 100-continue\r\nConnection: close\r\n"
      "X-Tvcop-Txid: " +
      kId + "\r\nX-Multi-Upload-Sizes: " + std::to_string(part.size()) +
      "\r\nX-Multi-Upload-Checksums: " + Sha(part) + "\r\nX-Multi-Upload-Path: r/p\r\n\r\n"));
  // Nothing of the body has left: the interim reply must come on its own.
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", std::chrono::seconds(30))) << conn.received();
  EXPECT_EQ(conn.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send(part));
  ASSERT_TRUE(conn.ReadToClose(std::chrono::seconds(30))) << conn.received();
  EXPECT_EQ(FinalStatus(conn.received()), 200) << conn.received();
  EXPECT_EQ(ReadFile(Folder() / Sha(part)), part);
}

TEST_F(ReceiverProcessTest, CleanupRemovesAnIdleTransaction) {
  StartFerrant("txDir:\n  cleanUpIntervalSecs: 1\n  cleanUpAgeSecs: 2\n");
  const std::string head = R"({"sizes":[],"checksums":[],"path":"r/p"})";
  ASSERT_EQ(V2(std::to_string(head.size()), head).status, 200);
  ASSERT_TRUE(fs::exists(Folder()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(Folder()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_TRUE(fs::is_directory(ferrant_->TxDir()));
  EXPECT_TRUE(ferrant_->WaitForLog("Deleting:" + Folder().string(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ferrant::transfer
