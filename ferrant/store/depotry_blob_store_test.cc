// DepotryBlobStore against a Depotry that takes connections and never answers: every call ends
// when its context does.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/config/depo_config.h"
#include "ferrant/httpclient/httpclient_testutil.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::store {
namespace {

using ::testing::HasSubstr;

TEST(DepotryBlobStoreTest, EveryCallToASilentDepotryEndsWithItsContext) {
  httpclient::testing::LoopbackPort depotry(httpclient::testing::LoopbackPort::Mode::kSilent);
  commons::sysconfig::testutil::TempDir dir;
  auto depoConfig = config::NewFileBasedDepoConfig(
      dir.Write("ferrant.depotry.yaml", "baseUrl: " + depotry.Url() + "\naccessToken: t\n"));
  std::string local = dir.Write("blob", "content");
  // Only the context may end these calls.
  auto client = httpclient::testing::ImpatientClient(std::chrono::hours(1), std::chrono::hours(1));
  auto store = NewDepotryBlobStore(*depoConfig, *client);
  const std::string sha(64, 'a');
  const std::vector<BlobPart> parts = {{0, 3}};

  struct Case {
    std::string name;
    std::function<commons::Status(const commons::Context&)> call;
  };
  std::vector<Case> cases = {
      {"GetBinary",
       [&](const commons::Context& ctx) -> commons::Status {
         auto r = store->GetBinary(ctx, sha);
         if (!r) return commons::Unexpected(r.error());
         return {};
       }},
      {"GetBinaryParts",
       [&](const commons::Context& ctx) -> commons::Status {
         auto r = store->GetBinaryParts(ctx, sha, parts);
         if (!r) return commons::Unexpected(r.error());
         return {};
       }},
      {"FileInfoByPath",
       [&](const commons::Context& ctx) -> commons::Status {
         auto r = store->FileInfoByPath(ctx, "repo/a.bin", [](auto, int, auto, auto) {});
         if (!r) return commons::Unexpected(r.error());
         return {};
       }},
      {"StoreBinary",
       [&](const commons::Context& ctx) {
         return store->StoreBinary(ctx, sha, "repo/a.bin", local, SourceFile::kKeep);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
    std::thread stopping([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto status = c.call(ctx);
    stopping.join();
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr("context canceled"));
  }
}

}  // namespace
}  // namespace ferrant::store
