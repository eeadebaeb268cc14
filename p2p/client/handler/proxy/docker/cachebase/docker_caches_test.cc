// The three caches of the docker proxy over one shared lifetime map: eviction, the lifetime read
// at each lookup, the bypass switch, and what each cache does with an expired key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/docker/authn/cache.h"
#include "p2p/client/handler/proxy/docker/authz/cache.h"
#include "p2p/client/handler/proxy/docker/manifest/cache.h"
#include "p2p/common/config/client_config.h"

namespace p2p::client::handler::proxy::docker {
namespace {

using p2p::client::config::testutil::RecordingBearer;
using std::chrono::minutes;

// A configuration service whose managed part the test replaces, and a clock it moves.
class DockerCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dynamic_ = std::make_shared<p2p::common::config::ClientConfigImpl>();
    service_ = p2p::client::config::NewService(
        bearer_, p2p::client::config::NewClientConfig(nullptr, dynamic_));
  }

  // Publishes the managed part after `change`.
  template <class F>
  void Configure(F change) {
    auto next = std::make_shared<p2p::common::config::ClientConfigImpl>(*dynamic_);
    change(*next);
    dynamic_ = next;
    service_->Update(commons::Context::Background(), ++revision_, dynamic_);
  }

  cachebase::WallClock Clock() {
    return [this] { return cachebase::WallTime(std::chrono::seconds(now_seconds_.load())); };
  }
  void Advance(std::chrono::seconds by) { now_seconds_ += by.count(); }

  const commons::Context ctx_ = commons::Context::Background();
  RecordingBearer bearer_;
  std::shared_ptr<p2p::common::config::ClientConfigImpl> dynamic_;
  p2p::client::config::ServicePtr service_;
  int64_t revision_ = 0;
  std::atomic<int64_t> now_seconds_{1'800'000'000};
};

authn::Response Answer(int32_t status, std::string body) {
  authn::Response response;
  response.Status = status;
  response.Body = std::move(body);
  response.Headers.Set("Www-Authenticate", "Bearer realm=x");
  return response;
}

TEST_F(DockerCachesTest, CapacityEvictsTheLeastRecentlyUsedAndIsReadOnlyAtBuild) {
  Configure([](auto& c) { c.AuthnLruCacheSize = 2; });
  auto cache = authn::NewCache(bearer_.logger, service_, Clock());
  // A later capacity change does not resize a built cache.
  Configure([](auto& c) { c.AuthnLruCacheSize = 10; });
  const authn::Key a{"Basic a", "/v2/"}, b{"Basic a", "/v2/token"}, c{"Basic c", "/v2/"};
  cache->Add(ctx_, a, Answer(401, "A"));
  cache->Add(ctx_, b, Answer(200, "B"));
  ASSERT_TRUE(cache->Get(ctx_, a).has_value());
  cache->Add(ctx_, c, Answer(200, "C"));
  EXPECT_FALSE(cache->Get(ctx_, b).has_value());
  auto gotA = cache->Get(ctx_, a);
  ASSERT_TRUE(gotA.has_value());
  EXPECT_EQ(gotA->Status, 401);
  EXPECT_EQ(gotA->Body, "A");
  EXPECT_EQ(gotA->Headers.Get("Www-Authenticate"), "Bearer realm=x");
  EXPECT_TRUE(cache->Get(ctx_, c).has_value());
  // Storing under a present key replaces its entry.
  cache->Add(ctx_, a, Answer(200, "A2"));
  EXPECT_EQ(cache->Get(ctx_, a)->Body, "A2");
}

// Each cache reads its own lifetime at lookup time; after expiry the authentication and
// authorisation caches drop the key, while the manifest cache keeps it and serves it again once
// a longer lifetime makes it live.
TEST_F(DockerCachesTest, LifetimeIsReadAtLookupAndExpiredKeysFollowEachCachesRule) {
  auto authnCache = authn::NewCache(bearer_.logger, service_, Clock());
  auto authzCache = authz::NewCache(bearer_.logger, service_, Clock());
  auto manifestCache = manifest::NewCache(bearer_.logger, service_, Clock());
  const authn::Key key{"Basic u", "/v2/token"};
  const manifest::CacheKey mkey{"Basic u", "/v2/docker-local/app/manifests/1.0"};
  authnCache->Add(ctx_, key, Answer(200, "tok"));
  authzCache->Populate(ctx_, "Basic u", "docker-local/app/sha256__aa", "T");
  manifest::Data data;
  data.Content = "{}";
  manifestCache->Add(ctx_, mkey, data);

  // Default lifetime 30 minutes: still live just before it runs out.
  Advance(minutes(29));
  EXPECT_TRUE(authnCache->Get(ctx_, key).has_value());
  EXPECT_TRUE(authzCache->Get(ctx_, "Basic usha256__aa").has_value());
  EXPECT_TRUE(manifestCache->Get(ctx_, mkey).has_value());

  // Lowered lifetimes apply to the held entries at the next lookup, each its own key.
  Configure([](auto& c) { c.AuthnCacheExpiryMins = 10; });
  EXPECT_FALSE(authnCache->Get(ctx_, key).has_value());
  EXPECT_TRUE(authzCache->Get(ctx_, "Basic usha256__aa").has_value());
  EXPECT_TRUE(manifestCache->Get(ctx_, mkey).has_value());
  Configure([](auto& c) {
    c.AuthzCacheExpiryMins = 10;
    c.ManifestCacheExpiryMins = 10;
  });
  EXPECT_FALSE(authzCache->Get(ctx_, "Basic usha256__aa").has_value());
  EXPECT_FALSE(manifestCache->Get(ctx_, mkey).has_value());

  Configure([](auto& c) {
    c.AuthnCacheExpiryMins = 60;
    c.AuthzCacheExpiryMins = 60;
    c.ManifestCacheExpiryMins = 60;
  });
  EXPECT_FALSE(authnCache->Get(ctx_, key).has_value()) << "removed by the expired lookup";
  EXPECT_FALSE(authzCache->Get(ctx_, "Basic usha256__aa").has_value())
      << "removed by the expired lookup";
  auto kept = manifestCache->Get(ctx_, mkey);
  ASSERT_TRUE(kept.has_value()) << "the manifest cache keeps an expired entry";
  EXPECT_EQ(kept->Content, "{}");
  EXPECT_EQ(bearer_.logger
                ->Find(commons::log::Level::kDebug, "expiry set to 1h0m0s, now is 2027-01-15 ")
                .size(),
            1u);
}

TEST_F(DockerCachesTest, SkipDockerCacheMissesButStoresAndServesAgainWhenOff) {
  auto authnCache = authn::NewCache(bearer_.logger, service_, Clock());
  auto authzCache = authz::NewCache(bearer_.logger, service_, Clock());
  auto manifestCache = manifest::NewCache(bearer_.logger, service_, Clock());
  const authn::Key key{"", "/v2/"};
  const manifest::CacheKey mkey{"", "/v2/a/manifests/1"};
  authnCache->Add(ctx_, key, Answer(401, ""));
  Configure([](auto& c) { c.SkipDockerCache = true; });
  EXPECT_FALSE(authnCache->Get(ctx_, key).has_value());
  // Stores go on while bypassed.
  authnCache->Add(ctx_, {"", "/v2/token"}, Answer(200, "t"));
  authzCache->Populate(ctx_, "", "r/x/sha256__aa", "T");
  manifestCache->Add(ctx_, mkey, manifest::Data{"m", {}, {}});
  EXPECT_FALSE(authzCache->Get(ctx_, "sha256__aa").has_value());
  EXPECT_FALSE(manifestCache->Get(ctx_, mkey).has_value());

  Configure([](auto& c) { c.SkipDockerCache = false; });
  EXPECT_TRUE(authnCache->Get(ctx_, key).has_value()) << "a bypassed lookup removes nothing";
  EXPECT_EQ(authnCache->Get(ctx_, {"", "/v2/token"})->Body, "t");
  EXPECT_EQ(authzCache->Get(ctx_, "sha256__aa")->token, "T");
  EXPECT_EQ(manifestCache->Get(ctx_, mkey)->Content, "m");
}

TEST_F(DockerCachesTest, PopulateKeysEachValidForPathByItsSanitisedFileName) {
  auto cache = authz::NewCache(bearer_.logger, service_, Clock());
  cache->Populate(ctx_, "V", "docker-local/app/sha256__aa;docker-local/app/sha256__bb;bare name",
                  "TOKEN");
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {
      {"Vsha256__aa", "docker-local/app/sha256__aa"},
      {"Vsha256__bb", "docker-local/app/sha256__bb"},
      {"Vbare-name", "bare name"},  // no "/": the whole piece, sanitised for the key only
  };
  for (const Case& c : cases) {
    auto got = cache->Get(ctx_, c.key);
    ASSERT_TRUE(got.has_value()) << c.key;
    EXPECT_EQ(got->token, "TOKEN");
    EXPECT_EQ(got->path, c.path);
  }
  EXPECT_FALSE(cache->Get(ctx_, "sha256__aa").has_value()) << "another Authorization value";

  cache->Populate(ctx_, "W", "", "TOKEN");
  cache->Populate(ctx_, "W", "docker-local/app/sha256__cc", "");
  EXPECT_FALSE(cache->Get(ctx_, "Wsha256__cc").has_value());
  EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kInfo, "No token to populate").size(), 2u);
}

}  // namespace
}  // namespace p2p::client::handler::proxy::docker
