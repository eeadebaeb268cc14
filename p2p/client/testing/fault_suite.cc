// Peer-to-peer downloads under faults, end to end on one machine: each case starts its own rig
// (the sims, ferrant hosting the tracker, peers A, B, C), holds a file at seeder A and in
// depotry-sim (so the tracker's node serves it too), slows every source through the managed
// configuration's upload limit (and the node's own), lets curl clients download through a
// peer's HTTP front while a fault strikes, and ends with the same check: no corrupted output or
// final file, no request past its bound, every failure seen by its client, and every live peer
// exiting 0 on SIGTERM within maximumCallTimeoutMillis.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "commons/crypto/primitives.h"
#include "p2p/client/testing/fault_check.h"
#include "p2p/client/testing/rig_fake_peer.h"
#include "p2p/tracker/application/cluster_testutil.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/peer_rig.h"

namespace p2p::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using p2p::tracker::application::testing::CountIn;
using p2p::tracker::application::testing::Within;
using standins::testing::PeerRig;

constexpr int64_t kPiece = 2 * 1024 * 1024;
// Each source's upload limit: a download of kFileSize from two sources takes some seconds, so
// a fault lands in its middle.
constexpr int kUploadKb = 2048;
constexpr size_t kFileSize = 12 * kPiece + 12345;
constexpr auto kRequestBound = 180s;
// The managed default of maximumCallTimeoutMillis: how long a peer may take to stop.
constexpr auto kStopLimit = 30s;
constexpr std::string_view kRegistered = "Successfully registered on tracker";

class FaultSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fault-suite-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto rig = PeerRig::Start({.peers = {},
                               .tracker_yaml = "uploadRateLimitKb: " + std::to_string(kUploadKb) +
                                               "\n"});
    ASSERT_TRUE(rig) << rig.error().message();
    rig_ = std::move(*rig);
    ASSERT_TRUE(rig_->tracker().WaitForTrackerLog(
        "Updated and saved peer configuration of revision"))
        << rig_->tracker().TrackerLog();
    auto admin = rig_->fixture().AdminToken();
    ASSERT_TRUE(admin) << admin.error().message();
    auto posted = standins::testing::Fetch(
        {.method = "POST",
         .url = rig_->tracker().process().base_url() + "/api/v3/p2p/tracker/peers/configuration",
         .headers = {{"Authorization", "Bearer " + *admin},
                     {"Content-Type", "application/x-yaml"}},
         .body = "p2p:\n  peer:\n    uploadRateLimitKb: " + std::to_string(kUploadKb) + "\n",
         .timeout = 30s});
    ASSERT_TRUE(posted && posted->status == 200)
        << (posted ? posted->body : posted.error().message());
    for (const char* name : {"A", "B", "C"}) {
      auto peer = rig_->AddPeer(name, rig_->PeerOptionsFor(name));
      ASSERT_TRUE(peer) << peer.error().message();
      live_.push_back(name);
      ASSERT_TRUE((*peer)->WaitForLog(kRegistered, 60s)) << (*peer)->ServiceLog();
    }
  }

  void TearDown() override {
    requests_.clear();
    if (rig_) rig_->KeepHomes(HasFailure());
    rig_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // kFileSize bytes of `seed` in depotry-sim and in A's watch folder; their SHA-256. Returns once
  // the tracker lists A as a holder (A's next registration or report carries it).
  std::string SeedAtA(const std::string& path, uint64_t seed) {
    content_.assign(kFileSize, '\0');
    std::mt19937_64 rng(seed);
    for (auto& c : content_) c = static_cast<char>(rng());
    EXPECT_TRUE(rig_->depotry().PutBlob(path, content_));
    const fs::path seeded = rig_->peer("A").WatchFolder() / path;
    fs::create_directories(seeded.parent_path());
    std::ofstream(seeded, std::ios::binary) << content_;
    // The watch folder announces the file at its next scan.
    std::this_thread::sleep_for(5s);
    return commons::crypto::primitives::Sha256Hex(content_);
  }

  ClientRequest* Request(const std::string& peer, const std::string& path,
                         const std::string& name) {
    auto started = ClientRequest::Start(
        dir_, name, rig_->peer(peer).http_url() + "/api/v1/peer/download/" + path,
        rig_->depotry().AuthHeaders());
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    requests_.push_back(std::move(*started));
    return requests_.back().get();
  }

  // Whether the client has received at least `bytes` within the limit: the download is under way.
  static bool Receives(const ClientRequest* request, uint64_t bytes) {
    return request != nullptr && Within(60s, [&] { return request->BodySize() >= bytes; });
  }

  // The peer's summary of its last finished download of `path`: "<source>: <pieces>, ...".
  std::string Sources(const std::string& peer, const std::string& path) const {
    const std::string log = rig_->peer(peer).ServiceLog();
    const std::string line = "Download file " + path + " finished successfully";
    const size_t at = log.rfind(line);
    if (at == std::string::npos) return "";
    const size_t from = log.find("downloaded from: ", at);
    if (from == std::string::npos) return "";
    // The summary's graph follows on lines of its own (written as "\n" in the log line).
    const size_t end = std::min(log.find('\n', from), log.find("\\n", from));
    return log.substr(from + 17, end == std::string::npos ? end : end - from - 17);
  }

  int CountInLog(const std::string& peer, std::string_view what) const {
    return CountIn(rig_->peer(peer).ServiceLog(), what);
  }

  // The end of every case: the delivery check, then SIGTERM to every live peer.
  DeliveryOutcome Finish(const std::string& sha) {
    std::vector<ClientRequest*> requests;
    for (auto& r : requests_) requests.push_back(r.get());
    std::vector<fs::path> folders;
    for (const auto& name : live_) folders.push_back(rig_->peer(name).WatchFolder());
    DeliveryOutcome outcome = CheckDelivery(requests, folders, sha, kRequestBound);
    EXPECT_TRUE(outcome.violations.empty()) << outcome.Text();
    for (const auto& name : live_) {
      EXPECT_EQ(rig_->StopPeer(name, kStopLimit), 0)
          << name << " did not exit 0 within " << kStopLimit.count() << "s\n"
          << rig_->peer(name).Output();
    }
    return outcome;
  }

  void Killed(const std::string& name) { std::erase(live_, name); }

  fs::path dir_;
  std::unique_ptr<PeerRig> rig_;
  std::vector<std::string> live_;
  std::vector<std::unique_ptr<ClientRequest>> requests_;
  std::string content_;
};

TEST_F(FaultSuite, ASeederKilledMidDownloadLeavesTheOtherHolders) {
  const std::string path = "generic-local/faults/killed-seeder.bin";
  const std::string sha = SeedAtA(path, 1);
  ASSERT_TRUE(Receives(Request("B", path, "b"), 2 * kPiece)) << rig_->peer("B").ServiceLog();
  rig_->peer("A").Kill();
  Killed("A");
  auto outcome = Finish(sha);
  EXPECT_EQ(outcome.complete, 1) << outcome.Text() << rig_->peer("B").ServiceLog();
  std::cout << outcome.Text() << "B took pieces from " << Sources("B", path) << "\n";
}

}  // namespace
}  // namespace p2p::client::testing
