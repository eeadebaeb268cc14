// The peer network end to end on one machine: one PeerRig (stand-ins, ferrant hosting the tracker
// in TLS mode, peers A, B, C; a fourth, D, joins below C) shared by every case of this program,
// which CTest runs as one test.
// Cases that would disturb the others (a restart) come last.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <regex>
#include <string>
#include <thread>

#include "commons/crypto/primitives.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/oci_image.h"
#include "standins/testing/peer_rig.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using standins::testing::Fetch;
using standins::testing::PeerRig;

class PeerRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The image pull needs the docker-registry package; without it the rest still runs.
    // C heads a group of its own, so that a peer can name it as its parent group.
    auto rig = PeerRig::Start({.yaml_of_peer = {{"C", "selfGroup: " + kGroupOfC + "\n"}},
                               .docker_registry = fs::exists("/usr/bin/docker-registry")});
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

  static std::string Bytes(size_t size, uint64_t seed) {
    std::string content(size, '\0');
    std::mt19937_64 rng(seed);
    for (auto& c : content) c = static_cast<char>(rng());
    return content;
  }

  // `size` bytes of a fixed seed, known to depotry-sim and put into A's watch folder under the
  // Depotry path; gives their SHA-256. The watch folder announces the file at its next scan.
  static std::string SeedAtA(const std::string& path, size_t size, uint64_t seed) {
    const std::string content = Bytes(size, seed);
    EXPECT_TRUE(rig_->depotry().PutBlob(path, content));
    const fs::path seeded = rig_->peer("A").WatchFolder() / path;
    fs::create_directories(seeded.parent_path());
    std::ofstream(seeded, std::ios::binary) << content;
    std::this_thread::sleep_for(5s);
    return commons::crypto::primitives::Sha256Hex(content);
  }

  static standins::testing::FetchResponse Download(const std::string& peer,
                                                   const std::string& path) {
    auto got = Fetch({.url = rig_->peer(peer).http_url() + "/api/v1/peer/download/" + path,
                      .headers = rig_->depotry().AuthHeaders(),
                      .timeout = 120s});
    EXPECT_TRUE(got) << peer << " " << path;
    return got ? *got : standins::testing::FetchResponse{};
  }

  // How many downloads of `path` the peer has finished, from its summary lines.
  static size_t FinishedDownloads(const std::string& peer, const std::string& path) {
    const std::string log = rig_->peer(peer).ServiceLog();
    const std::string line = "Download file " + path + " finished successfully";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  static inline const std::string kSeededPath = "generic-local/rig/seeded.bin";
  static inline const std::string kGroupOfC = "rig-c";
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
  const size_t size = 42 * 1024 * 1024 + 1;
  const std::string sha = SeedAtA(kSeededPath, size, 7);
  for (const char* name : {"B", "C"}) {
    auto got = Download(name, kSeededPath);
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(size)) << name;
    EXPECT_EQ(commons::crypto::primitives::Sha256Hex(got.body), sha) << name;
    const fs::path held = rig_->peer(name).WatchFolder() / kSeededPath;
    EXPECT_TRUE(fs::exists(held)) << name;
    EXPECT_FALSE(fs::exists(held.string() + ".downloading")) << name;
  }
  std::smatch from;
  const std::string log = rig_->peer("C").ServiceLog();
  ASSERT_TRUE(std::regex_search(log, from, std::regex("downloaded from: ([^\\n]*)")));
  EXPECT_NE(from[1].str().find(std::to_string(rig_->peer("A").grpc_port())), std::string::npos);
  EXPECT_NE(from[1].str().find(std::to_string(rig_->peer("B").grpc_port())), std::string::npos);
}

TEST_F(PeerRigTest, ConcurrentRequestsThroughOnePeerShareOneDownload) {
  const std::string path = "generic-local/rig/shared.bin";
  const std::string sha = SeedAtA(path, 8 * 1024 * 1024 + 3, 11);
  standins::testing::FetchResponse first, second;
  std::thread other([&] { second = Download("C", path); });
  first = Download("C", path);
  other.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(commons::crypto::primitives::Sha256Hex(first.body), sha);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(FinishedDownloads("C", path), 1u);
}

// An image pulled through B, then through C: C's blobs come from the peers, not from Depotry.
TEST_F(PeerRigTest, AnImagePulledThroughBThenCReadsDepotryBlobsOnce) {
  if (!rig_->registry()) GTEST_SKIP() << "no docker-registry";
  const fs::path dir = fs::temp_directory_path() / ("peer-rig-oci-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto image = standins::testing::MakeOciImage(dir / "oci", "1.0", {3 << 20, 1 << 20});
  ASSERT_TRUE(image) << image.error().message();
  auto pushed = standins::testing::RunSkopeo(
      {"copy", "--dest-tls-verify=false", "oci:" + image->layout + ":1.0",
       "docker://127.0.0.1:" + std::to_string(rig_->registry()->port()) + "/docker-local/app:1.0"});
  ASSERT_TRUE(pushed && pushed->exit_code == 0) << (pushed ? pushed->output : "");

  auto depotryBlobReads = [] {
    return rig_->depotry().RouteCount("file").value_or(0) +
           rig_->depotry().RouteCount("parts").value_or(0);
  };
  const uint64_t readsBefore = depotryBlobReads();
  uint64_t readsAfterB = 0;
  for (const char* name : {"B", "C"}) {
    const std::string front = "127.0.0.1:" + std::to_string(rig_->peer(name).http_port());
    const fs::path out = dir / (std::string("pulled-") + name);
    auto pulled = standins::testing::RunSkopeo(
        {"copy", "--src-tls-verify=false", "--src-creds",
         std::string(standins::testing::kRigRegistryUser),
         "docker://" + front + "/docker-local/app:1.0", "dir:" + out.string()});
    ASSERT_TRUE(pulled && pulled->exit_code == 0) << name << (pulled ? pulled->output : "");
    std::ifstream manifest(out / "manifest.json", std::ios::binary);
    std::stringstream bytes;
    bytes << manifest.rdbuf();
    EXPECT_EQ(bytes.str(), image->manifest) << name;
    for (const std::string& digest : image->layer_digests) {
      std::ifstream layer(out / digest.substr(digest.find(':') + 1), std::ios::binary);
      std::stringstream layerBytes;
      layerBytes << layer.rdbuf();
      EXPECT_EQ("sha256:" + commons::crypto::primitives::Sha256Hex(layerBytes.str()), digest)
          << name;
    }
    if (std::string(name) == "B") readsAfterB = depotryBlobReads();
  }
  EXPECT_GT(readsAfterB, readsBefore) << "B's blobs did not come through the peer network";
  EXPECT_EQ(depotryBlobReads(), readsAfterB) << "C read blobs from Depotry";
  fs::remove_all(dir);
}

// D names C's group as its parent (in a group of its own: the lean tracker also knows A and B in
// "default-group", and a requester's own group, when it has other peers, is all the selection
// looks at). The tracker sends D to C's lean tracker; a file nobody holds is fetched by C for D,
// and D then takes it from C.
TEST_F(PeerRigTest, APeerBelowCFetchesAFileNobodyHoldsThroughC) {
  auto options = rig_->PeerOptionsFor("D");
  options.peer_yaml += "selfGroup: rig-d\nparentGroup: " + kGroupOfC + "\n";
  auto d = rig_->AddPeer("D", std::move(options));
  ASSERT_TRUE(d) << d.error().message();
  const std::string atC = "localhost:" + std::to_string(rig_->peer("C").grpc_port());
  EXPECT_TRUE((*d)->WaitForLog("reporting tracker: " + atC, 30s)) << (*d)->ServiceLog();

  const std::string path = "generic-local/rig/below-c.bin";
  const std::string content = Bytes(3 * 1024 * 1024 + 5, 13);
  ASSERT_TRUE(rig_->depotry().PutBlob(path, content));
  auto got = Download("D", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), content.size());
  EXPECT_TRUE(got.body == content);
  std::smatch from;
  const std::string log = (*d)->ServiceLog();
  ASSERT_TRUE(std::regex_search(log, from, std::regex("downloaded from: ([^\\n]*)")));
  EXPECT_NE(from[1].str().find(atC), std::string::npos) << from[1];
  EXPECT_EQ(FinishedDownloads("C", path), 1u);
  const fs::path atCsCache = rig_->peer("C").WatchFolder() / path;
  EXPECT_EQ(fs::exists(atCsCache) ? fs::file_size(atCsCache) : 0, content.size());
}

// Last: B goes away and comes back over the same home, and serves the file from its cache.
TEST_F(PeerRigTest, ARestartedPeerServesFromItsCacheWithoutDownloading) {
  const fs::path held = rig_->peer("B").WatchFolder() / kSeededPath;
  if (!fs::exists(held)) GTEST_SKIP() << "B does not hold the seeded file";
  const size_t before = FinishedDownloads("B", kSeededPath);
  ASSERT_TRUE(rig_->peer("B").Restart());
  ASSERT_TRUE(rig_->peer("B").WaitReady());
  auto got = Download("B", kSeededPath);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), fs::file_size(held));
  EXPECT_EQ(FinishedDownloads("B", kSeededPath), before) << "served from the watch folder";
}

}  // namespace
