// depotry-sim's registry face over a real docker-registry, with an image pushed by skopeo.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/docker_registry.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/oci_image.h"

namespace standins::testing {
namespace {

namespace primitives = commons::crypto::primitives;
using nlohmann::json;

constexpr char kUser[] = "reg-user:reg-pass";

class DepotrySimRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = DockerRegistry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = std::move(*registry);
    auto sim = DepotrySim::Start(
        {.program = DEPOTRY_SIM_PATH, .user = kUser, .registry = registry_->base_url()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto image = MakeOciImage(std::filesystem::path(dir_.path()) / "oci", "1.0",
                              {3 << 20, 1 << 20});
    ASSERT_TRUE(image) << image.error().message();
    image_ = *image;
    auto pushed = RunSkopeo({"copy", "--dest-tls-verify=false", "oci:" + image_.layout + ":1.0",
                             commons::Sprintf("docker://127.0.0.1:%d/docker-local/app:1.0",
                                              static_cast<int>(registry_->port()))});
    ASSERT_TRUE(pushed && pushed->exit_code == 0) << (pushed ? pushed->output : "");
  }

  FetchResponse Get(const std::string& target, HeaderList headers) {
    auto reply = Fetch({.url = sim_->Url(target), .headers = std::move(headers)});
    EXPECT_TRUE(reply) << target << ": " << (reply ? "" : reply.error().message());
    return reply.value_or(FetchResponse{});
  }

  std::string RegistryToken() {
    auto reply = Get("/v2/token?scope=repository:docker-local/app:pull",
                     {{"Authorization", "Basic " + primitives::Base64StdEncode(kUser)}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("token", "");
  }

  commons::sysconfig::testutil::TempDir dir_;
  std::unique_ptr<DockerRegistry> registry_;
  std::unique_ptr<DepotrySim> sim_;
  OciImage image_;
};

TEST_F(DepotrySimRegistryTest, BaseCheckAndTokenFollowTheBearerChallenge) {
  auto base = Get("/v2/", {{"X-Tarvos-Override-Base-Url", "https://peer.example:8089"}});
  EXPECT_EQ(base.status, 401);
  EXPECT_EQ(base.Header("Www-Authenticate").value_or(""),
            "Bearer realm=\"https://peer.example:8089/v2/token\",service=\"depotry-sim\"");
  EXPECT_EQ(Get("/v2/token", {{"Authorization", "Basic " + primitives::Base64StdEncode("x:y")}})
                .status,
            401);
  const std::string token = RegistryToken();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Get("/depotry/v2/", {{"Authorization", "Bearer " + token}}).status, 200);
}

TEST_F(DepotrySimRegistryTest, P2PManifestCopiesBlobsAndMintsOneTokenForThemAll) {
  const HeaderList auth = {{"Authorization", "Bearer " + RegistryToken()},
                           {"Accept", "application/vnd.oci.image.manifest.v1+json"}};
  // Both path forms name the same image.
  for (const char* target : {"/v2/docker-local/app/manifests/1.0/p2p",
                             "/depotry/api/docker/docker-local/v2/app/manifests/1.0/p2p"}) {
    auto reply = Get(target, auth);
    ASSERT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(reply.Header("Content-Type").value_or(""),
              "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(reply.Header("Docker-Content-Digest").value_or(""), image_.manifest_digest);
    json p2p = json::parse(reply.body);
    EXPECT_EQ(primitives::Base64StdDecode(p2p["ManifestV2"].get<std::string>()).value_or(""),
              image_.manifest);
    std::vector<std::string> want;
    for (const std::string& d : {image_.config_digest, image_.layer_digests[0],
                                 image_.layer_digests[1]}) {
      want.push_back("docker-local/app/sha256__" + d.substr(7));
    }
    std::string joined;
    for (const auto& p : want) joined += (joined.empty() ? "" : ";") + p;
    EXPECT_EQ(p2p["ValidFor"], joined);
    // The token's scope names every path.
    const std::string token = p2p["Token"];
    auto claims = json::parse(
        primitives::Base64UrlDecode(token.substr(token.find('.') + 1,
                                                 token.rfind('.') - token.find('.') - 1),
                                    false)
            .value_or("null"));
    for (const auto& p : want) {
      EXPECT_NE(claims.value("scp", "").find("path.checksum:" + primitives::Sha1Hex(p) + ":read"),
                std::string::npos)
          << p;
    }
    // The copies are Depotry files now: the storage and file routes serve them.
    auto info = Get("/api/storage/" + want[1], sim_->AuthHeaders());
    EXPECT_EQ(info.status, 200);
    const std::string hex = image_.layer_digests[0].substr(7);
    EXPECT_EQ(json::parse(info.body, nullptr, false)["checksums"].value("sha256", ""), hex);
    auto layer = Get("/api/binary/services/file/" + hex, sim_->AuthHeaders());
    EXPECT_EQ(primitives::Sha256Hex(layer.body), hex);
  }
  auto missing = Get("/v2/docker-local/app/manifests/9.9/p2p", auth);
  EXPECT_EQ(missing.status, 404);

  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["routes"]["registry_p2p"], 3) << counters->dump();
}

TEST_F(DepotrySimRegistryTest, OtherRegistryCallsAreRelayed) {
  const HeaderList auth = {{"Authorization", "Bearer " + RegistryToken()}};
  auto blob = Get("/v2/docker-local/app/blobs/" + image_.layer_digests[1], auth);
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ("sha256:" + primitives::Sha256Hex(blob.body), image_.layer_digests[1]);
  EXPECT_EQ(Get("/v2/docker-local/app/blobs/" + image_.layer_digests[1], {}).status, 401);
  // A push starts with a POST whose Location points back at the sim.
  auto start = Fetch({.method = "POST",
                      .url = sim_->Url("/v2/docker-local/other/blobs/uploads/"),
                      .headers = {{"Authorization", auth[0].second},
                                  {"X-Tarvos-Override-Base-Url", "http://peer:1"}}});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 202);
  EXPECT_EQ(start->Header("Location").value_or("").rfind("http://peer:1/v2/docker-local/other/blobs/uploads/", 0), 0u)
      << start->Header("Location").value_or("");
}

}  // namespace
}  // namespace standins::testing
