// Strict semantic versions and the latest tag among the known release bundles.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/client/service/docker/semver.h"
#include "p2p/client/service/docker/service.h"
#include "p2p/common/bundles/release_bundle_map.h"

namespace p2p::client::service::docker {
namespace {

TEST(SemVerTest, ParsesOnlyStrictVersions) {
  for (const char* good : {"0.0.0", "1.10.0", "2.0.0-rc.1", "1.0.0-alpha-1.0a", "1.0.0+build.01",
                           "1.0.0-x.7.z.92+exp.sha.5114f85"}) {
    auto v = ParseSemVer(good);
    ASSERT_TRUE(v.has_value()) << good;
    EXPECT_EQ(v->String(), good);
  }
  for (const char* bad : {"v1.0.0", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-01", "1.0.0-",
                          "1.0.0+", "1.0.0-a..b", "1.0.0-a_b", "1..0", "", "latest", " 1.0.0",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(bad).has_value()) << bad;
  }
}

TEST(SemVerTest, PrecedenceFollowsTheStandardOrder) {
  // The standard's own ascending example, with the numeric parts compared as numbers.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.9.0",       "1.10.0",
      "2.0.0-rc.1",  "2.0.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = ParseSemVer(ascending[i]), b = ParseSemVer(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(ComparePrecedence(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(ComparePrecedence(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(ComparePrecedence(*ParseSemVer("1.0.0+a"), *ParseSemVer("1.0.0+b")), 0);
}

class ReleaseBundleLatestTest : public ::testing::Test {
 protected:
  void AddBundle(const std::string& version, const std::vector<std::string>& paths) {
    std::vector<p2p::common::bundles::ReleaseArtifact> files;
    for (const auto& p : paths) files.push_back({p, "sha", "tok"});
    auto added = map_->AttemptToStoreBundleToAdd(p2p::common::bundles::NewInternalBundleDescriptor(
        "b", version, files, {}, "", p2p::common::bundles::Action::Add));
    ASSERT_TRUE(added.has_value() && *added);
  }

  std::unique_ptr<p2p::common::bundles::ReleaseBundleMap> map_ =
      p2p::common::bundles::NewReleaseBundleMap(
          [](const std::string&, p2p::common::bundles::State) { return commons::Status(); });
  ServicePtr service_ = NewService(*map_);
};

TEST_F(ReleaseBundleLatestTest, HighestVersionAmongBundleFiles) {
  EXPECT_EQ(service_->ReleaseBundleLatest("docker-local/app"), "0.0.0");
  AddBundle("1", {"docker-local/app/1.9.0/manifest.json", "docker-local/app/1.10.0/sha256__aa",
                  "docker-local/app/latest/manifest.json"});
  AddBundle("2", {"docker-local/app/2.0.0-rc.1/manifest.json",
                  "docker-local/app/1.0.0",               // nothing after the version
                  "docker-local/app/v9.0.0/manifest.json",  // "v" prefix
                  "docker-local/other/9.0.0/manifest.json"});
  EXPECT_EQ(service_->ReleaseBundleLatest("docker-local/app"), "2.0.0-rc.1");
  EXPECT_EQ(service_->ReleaseBundleLatest("docker-local/app/"), "2.0.0-rc.1");
  // "docker-local/ap" leaves "p/1.9.0/...": no version first.
  EXPECT_EQ(service_->ReleaseBundleLatest("docker-local/ap"), "0.0.0");
  AddBundle("3", {"docker-local/app/2.0.0/manifest.json"});
  EXPECT_EQ(service_->ReleaseBundleLatest("docker-local/app"), "2.0.0");
}

}  // namespace
}  // namespace p2p::client::service::docker
