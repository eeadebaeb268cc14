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
#include <map>
#include <random>
#include <regex>
#include <sstream>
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
    // The tracker may announce its configuration a moment before ferrant's HTTP port listens.
    auto listening = rig_->tracker().process().WaitReady();
    ASSERT_TRUE(listening) << listening.error().message();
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

  // kFileSize bytes of `seed` in depotry-sim and in A's watch folder; their SHA-256. Returns after
  // A's watch folder has had time to announce the file at its next scan.
  std::string SeedAtA(const std::string& path, uint64_t seed) {
    content_.assign(kFileSize, '\0');
    std::mt19937_64 rng(seed);
    for (auto& c : content_) c = static_cast<char>(rng());
    EXPECT_TRUE(rig_->depotry().PutBlob(path, content_));
    const fs::path seeded = rig_->peer("A").WatchFolder() / path;
    fs::create_directories(seeded.parent_path());
    std::ofstream(seeded, std::ios::binary) << content_;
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
    for (const auto& name : live_) {
      if (name != unchecked_) folders.push_back(rig_->peer(name).WatchFolder());
    }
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
  // A peer whose watch folder a case spoiled on purpose, left out of the delivery check.
  std::string unchecked_;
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

// The engine's lines for each failed attempt that names a bad piece checksum (only the faulty
// source sends those), and whether a batch planned after the third still named `source`: a
// source that failed its third piece check is no longer asked.
struct ChecksumStrikes {
  std::vector<std::string> lines;
  bool plannedAfterThird = false;
};
ChecksumStrikes CountStrikes(const std::string& log, const std::string& source) {
  ChecksumStrikes strikes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Error occurred while downloading file") != std::string::npos &&
        line.find("expected piece checksum") != std::string::npos) {
      strikes.lines.push_back(line);
    } else if (strikes.lines.size() >= 3 && line.find("Starting to download") != std::string::npos &&
               line.find(source + ":") != std::string::npos) {
      strikes.plannedAfterThird = true;
    }
  }
  return strikes;
}

TEST_F(FaultSuite, AFakePeerAnsweringBadChecksumsIsSkippedAfterItsThird) {
  const std::string path = "generic-local/faults/bad-checksums.bin";
  const std::string sha = SeedAtA(path, 2);
  auto fake = RigFakePeer::Join(*rig_);
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->server().Serve(path, content_);
  for (int piece = 0; piece * kPiece < static_cast<int64_t>(kFileSize); ++piece) {
    (*fake)->server().SetPieceChecksum(piece, {0xde, 0xad, 0xbe, 0xef});
  }
  ASSERT_TRUE((*fake)->RegisterHeld(path, content_));
  Request("B", path, "b");
  auto outcome = Finish(sha);
  const std::string log = rig_->peer("B").ServiceLog();
  EXPECT_EQ(outcome.complete, 1) << outcome.Text() << log;
  // The download may end before the fake peer's third strike, never after a fourth.
  const auto strikes = CountStrikes(log, (*fake)->url());
  EXPECT_GE(strikes.lines.size(), 1u) << log;
  EXPECT_LE(strikes.lines.size(), 3u) << log;
  EXPECT_FALSE(strikes.plannedAfterThird) << log;
  EXPECT_EQ(Sources("B", path).find((*fake)->url()), std::string::npos) << Sources("B", path);
  std::cout << outcome.Text() << "B took pieces from " << Sources("B", path) << "\n";
  for (const auto& line : strikes.lines) std::cout << line << "\n";
}

// A byte of A's cached file flipped in place, its size and modification time kept: only the
// piece check can tell.
TEST_F(FaultSuite, ASeederWhoseCachedFileRotInPlaceIsCaughtByThePieceCheck) {
  const std::string path = "generic-local/faults/rotten-seeder.bin";
  const std::string sha = SeedAtA(path, 3);
  const fs::path held = rig_->peer("A").WatchFolder() / path;
  struct stat before {};
  ASSERT_EQ(::stat(held.c_str(), &before), 0);
  {
    std::fstream file(held, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(3 * kPiece + 100);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(~byte);
    file.seekp(3 * kPiece + 100);
    file.write(&byte, 1);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, held.c_str(), times, 0), 0);
  unchecked_ = "A";
  Request("B", path, "b");
  auto outcome = Finish(sha);
  const std::string log = rig_->peer("B").ServiceLog();
  EXPECT_EQ(outcome.complete, 1) << outcome.Text() << log;
  const auto strikes =
      CountStrikes(log, "localhost:" + std::to_string(rig_->peer("A").grpc_port()));
  EXPECT_GE(strikes.lines.size(), 1u) << log;
  EXPECT_LE(strikes.lines.size(), 3u) << log;
  EXPECT_FALSE(strikes.plannedAfterThird) << log;
  std::cout << outcome.Text() << "B took pieces from " << Sources("B", path) << "\n";
  for (const auto& line : strikes.lines) std::cout << line << "\n";
}

// The downloaded pieces in a summary's "<source>: <pieces>, ..." text.
int64_t PiecesIn(const std::string& sources) {
  int64_t pieces = 0;
  static const std::regex count(": (\\d+)");
  for (std::sregex_iterator it(sources.begin(), sources.end(), count), end; it != end; ++it) {
    pieces += std::stoll((*it)[1].str());
  }
  return pieces;
}

TEST_F(FaultSuite, ATrackerRestartedMidDownloadLosesNoBytesAndEveryPeerRegistersAgain) {
  const std::string path = "generic-local/faults/tracker-restart.bin";
  const std::string sha = SeedAtA(path, 4);
  std::map<std::string, int> registrations;
  for (const auto& name : live_) registrations[name] = CountInLog(name, kRegistered);
  ClientRequest* first = Request("B", path, "b-during");
  ASSERT_TRUE(Receives(first, 2 * kPiece)) << rig_->peer("B").ServiceLog();
  auto& ferrant = rig_->tracker().process();
  ferrant.Kill();
  // Down long enough that the download may need the tracker (its next attempt, a node's pieces).
  first->Wait(5s);
  ASSERT_TRUE(ferrant.Restart());
  ASSERT_TRUE(Within(90s, [&] {
    return CountIn(rig_->tracker().TrackerLog(), "Tracker is up and running") >= 2;
  })) << rig_->tracker().TrackerLog();
  // The request in flight ends either way; the check below tells a visible failure from a
  // corrupted success.
  first->Wait(kRequestBound);
  for (const auto& name : live_) {
    EXPECT_TRUE(Within(90s, [&] { return CountInLog(name, kRegistered) > registrations[name]; }))
        << name << " did not register again\n"
        << rig_->peer(name).ServiceLog();
  }
  const int finishedBefore = CountInLog("B", "Download file " + path + " finished successfully");
  ClientRequest* after = Request("B", path, "b-after");
  ASSERT_NE(after, nullptr);
  after->Wait(kRequestBound);
  auto outcome = Finish(sha);
  EXPECT_GE(outcome.complete, 1) << outcome.Text();
  EXPECT_EQ(after->Status(), 200) << outcome.Text();
  EXPECT_EQ(after->BodySha256(), sha) << outcome.Text();
  // A download that failed mid-way left pieces in the work file: the next one hands them over
  // from there and fetches only the others.
  if (finishedBefore == 0) {
    const std::string sources = Sources("B", path);
    std::smatch handed;
    const std::string log = rig_->peer("B").ServiceLog();
    const bool resumed =
        std::regex_search(log, handed, std::regex("Handed (\\d+) pieces of " + path));
    EXPECT_TRUE(resumed) << log;
    EXPECT_EQ(PiecesIn(sources) + (resumed ? std::stoll(handed[1].str()) : 0),
              static_cast<int64_t>((kFileSize + kPiece - 1) / kPiece))
        << sources;
  }
  std::cout << outcome.Text() << "B took pieces from " << Sources("B", path) << "\n";
}

TEST_F(FaultSuite, TheFirstRequesterGoneTheSecondGetsTheWholeFile) {
  const std::string path = "generic-local/faults/first-requester-gone.bin";
  const std::string sha = SeedAtA(path, 5);
  ClientRequest* first = Request("B", path, "b-first");
  ASSERT_TRUE(Receives(first, kPiece)) << rig_->peer("B").ServiceLog();
  ClientRequest* second = Request("B", path, "b-second");
  ASSERT_TRUE(Receives(second, 1)) << rig_->peer("B").ServiceLog();
  first->Kill();
  auto outcome = Finish(sha);
  EXPECT_EQ(outcome.complete, 1) << outcome.Text() << rig_->peer("B").ServiceLog();
  EXPECT_EQ(second->BodySha256(), sha) << outcome.Text();
  const fs::path target = rig_->peer("B").WatchFolder() / path;
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".downloading"));
  std::cout << outcome.Text() << "B took pieces from " << Sources("B", path) << "\n";
}

}  // namespace
}  // namespace p2p::client::testing
