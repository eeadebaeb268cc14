// The docker proxy's caches and translator used from many request tasks while the managed
// configuration changes under them (built under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/handler/proxy/docker/authn/cache.h"
#include "p2p/client/handler/proxy/docker/authz/cache.h"
#include "p2p/client/handler/proxy/docker/manifest/cache.h"
#include "p2p/client/handler/proxy/translate/translator.h"
#include "p2p/common/config/client_config.h"

namespace p2p::client::handler::proxy::docker {
namespace {

TEST(DockerCachesConcurrencyTest, LookupsStoresAndTranslationsRaceConfigurationUpdates) {
  const commons::Context ctx = commons::Context::Background();
  p2p::client::config::testutil::RecordingBearer bearer;
  auto service = p2p::client::config::NewService(
      bearer, p2p::client::config::ClientConfigBuilder().AuthnLruCacheEntries(8).Build());
  auto authnCache = authn::NewCache(bearer.logger, service);
  auto authzCache = authz::NewCache(bearer.logger, service);
  auto manifestCache = manifest::NewCache(bearer.logger, service);
  auto translator = translate::NewDockerTranslator(ctx, bearer.logger, service);

  std::atomic<bool> stop{false};
  std::atomic<int> translated{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&, t] {
      const std::string auth = "Basic " + std::to_string(t % 2);
      for (int i = 0; !stop.load() || i < 200; ++i) {
        const std::string uri = "/v2/r/manifests/" + std::to_string(i % 16);
        authnCache->Add(ctx, {auth, uri}, authn::Response{"b", {}, 200, {}});
        (void)authnCache->Get(ctx, {auth, uri});
        authzCache->Populate(ctx, auth, "r/a/sha256__" + std::to_string(i % 16) + ";r/a/x", "t");
        (void)authzCache->Get(ctx, auth + "sha256__" + std::to_string(i % 16));
        manifestCache->Add(ctx, {auth, uri}, manifest::Data{"m", {}, {}});
        (void)manifestCache->Get(ctx, {auth, uri});
        auto url = boost::urls::parse_uri_reference("http://h/v2/library/a");
        if (auto out = translator->Translate(ctx, *url); out) translated.fetch_add(1);
      }
    });
  }
  for (int revision = 1; revision <= 50; ++revision) {
    auto dynamic = std::make_shared<p2p::common::config::ClientConfigImpl>();
    dynamic->SkipDockerCache = revision % 3 == 0;
    dynamic->AuthnCacheExpiryMins = 1 + revision % 5;
    dynamic->Rewrite = {{"/v2/library/", "/v2/docker-remote/library/" + std::to_string(revision % 4)}};
    service->Update(ctx, revision, dynamic);
  }
  stop = true;
  for (auto& t : requests) t.join();
  EXPECT_GE(translated.load(), 800);
  auto url = boost::urls::parse_uri_reference("http://h/v2/library/a");
  EXPECT_EQ(std::string(translator->Translate(ctx, *url)->buffer()),
            "http://h/v2/docker-remote/library/2a");
}

}  // namespace
}  // namespace p2p::client::handler::proxy::docker
