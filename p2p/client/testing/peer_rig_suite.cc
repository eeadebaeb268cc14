// The peer network end to end on one machine: one PeerRig (stand-ins, ferrant hosting the tracker
// in TLS mode, peers A, B, C) shared by every case of this program, which CTest runs as one test.
// Cases that would disturb the others (a restart) come last.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "commons/crypto/primitives.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/peer_rig.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using standins::testing::Fetch;
using standins::testing::PeerRig;

class PeerRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto rig = PeerRig::Start();
    ASSERT_TRUE(rig) << rig.error().message();
    rig_ = std::move(*rig);
  }
  static void TearDownTestSuite() {
    if (rig_) rig_->KeepHomes(failed_);
    rig_.reset();
  }
  void SetUp() override {
    if (!rig_) GTEST_SKIP() << "the rig did not start";
  }
  void TearDown() override {
    if (HasFailure()) failed_ = true;
  }

  // Whether the peer serves the HTTP download route (a front without it answers 501).
  static bool HasDownloadRoute() {
    auto got = Fetch({.url = rig_->peer("A").http_url() + "/api/v1/peer/download/probe",
                      .headers = rig_->depotry().AuthHeaders(),
                      .timeout = 10s});
    return got && got->status != 501;
  }

  static inline std::unique_ptr<PeerRig> rig_;
  static inline bool failed_ = false;
};

TEST_F(PeerRigTest, EveryPeerJoinsRegistersAndAnswersItsPing) {
  for (const char* name : {"A", "B", "C"}) {
    auto& peer = rig_->peer(name);
    EXPECT_TRUE(peer.WaitForLog("Successfully registered on tracker", 30s)) << name;
    auto ping = Fetch({.url = peer.http_url() + "/api/v1/peer/ping", .timeout = 5s});
    ASSERT_TRUE(ping) << name;
    EXPECT_EQ(ping->status, 200) << name;
    EXPECT_EQ(ping->body, "ok") << name;
  }
}

// A file seeded at A reaches B through the peer network, and C then takes pieces from both.
TEST_F(PeerRigTest, ASeededFileReachesTheOtherPeersVerified) {
  if (!HasDownloadRoute()) GTEST_SKIP() << "the HTTP download route is not in this build";
  const std::string path = "generic-local/rig/seeded.bin";
  std::string content(42 * 1024 * 1024 + 1, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  const std::string sha = commons::crypto::primitives::Sha256Hex(content);
  ASSERT_TRUE(rig_->depotry().PutBlob(path, content));

  const fs::path seeded = rig_->peer("A").WatchFolder() / path;
  fs::create_directories(seeded.parent_path());
  std::ofstream(seeded, std::ios::binary) << content;
  // Watch-folder scans announce the file to the tracker.
  std::this_thread::sleep_for(5s);

  for (const char* name : {"B", "C"}) {
    auto& peer = rig_->peer(name);
    auto got = Fetch({.url = peer.http_url() + "/api/v1/peer/download/" + path,
                      .headers = rig_->depotry().AuthHeaders(),
                      .timeout = 120s});
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->status, 200) << name;
    EXPECT_EQ(got->Header("Content-Length"), std::to_string(content.size())) << name;
    EXPECT_EQ(commons::crypto::primitives::Sha256Hex(got->body), sha) << name;
    EXPECT_TRUE(fs::exists(peer.WatchFolder() / path)) << name;
    EXPECT_FALSE(fs::exists(peer.WatchFolder() / (path + ".downloading"))) << name;
  }
  const std::string log = rig_->peer("C").ServiceLog();
  std::smatch from;
  ASSERT_TRUE(std::regex_search(log, from, std::regex("downloaded from: ([^\\n]*)")));
  EXPECT_NE(from[1].str().find(std::to_string(rig_->peer("A").grpc_port())), std::string::npos);
  EXPECT_NE(from[1].str().find(std::to_string(rig_->peer("B").grpc_port())), std::string::npos);
}

}  // namespace
