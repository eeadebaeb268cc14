#include "p2p/client/util/channel_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "access/client/facade/access_client.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"

namespace p2p::client::util {
namespace {

namespace provider_pb = com::tarvos::p2p::v1::client;
using testing::FakePeer;
using testing::FixedRoots;
using testing::TestPki;
using namespace std::chrono_literals;

class ChannelCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = TestPki::Create();
    auto other = TestPki::Create();
    ASSERT_TRUE(pki && other);
    pki_ = *pki;
    otherPki_ = *other;
  }
  static void TearDownTestSuite() {
    pki_.reset();
    otherPki_.reset();
  }
  void SetUp() override {
    peer_ = FakePeer::Start(pki_);
    ASSERT_NE(peer_, nullptr);
  }
  // The peer's token checker is process-wide: later suites bring their own keys.
  void TearDown() override {
    peer_.reset();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  config::ServicePtr Config(int64_t messageMb = 2000) {
    return config::NewService(
        bearer_, config::ClientConfigBuilder().MaximumMessageSizeMb(messageMb).Build());
  }

  // A lease of `address` with this PKI's roots and `config` (by default the default limit).
  ChannelCache::Lease Take(ChannelCache& cache, const std::string& address,
                           const config::Service* config = nullptr) {
    auto lease =
        cache.Acquire(commons::Context::Background(), config ? *config : *config_, roots_, address);
    if (!lease) throw std::runtime_error(lease.error().message());
    return std::move(*lease);
  }

  // A metadata call: the peer answers it (refusing the missing token) once the connection is up.
  static grpc::StatusCode Ask(const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = provider_pb::ProviderResource::NewStub(channel);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 10s);
    provider_pb::GetMetaInfoRequest request;
    request.set_filename("repo/a.bin");
    provider_pb::GetMetaInfoResponse reply;
    return stub->GetMetaInfo(&call, request, &reply).error_code();
  }

  static inline std::shared_ptr<TestPki> pki_, otherPki_;
  config::testutil::RecordingBearer bearer_;
  config::ServicePtr config_ = Config();
  FixedRoots roots_{pki_->CaPem()};
  std::unique_ptr<FakePeer> peer_;
};

TEST_F(ChannelCacheTest, LaterLeasesOfOneKeyShareOneWarmConnection) {
  ChannelCache cache;
  const auto first = Take(cache, peer_->Address()).Channel();
  EXPECT_NE(Ask(first), grpc::StatusCode::UNAVAILABLE);
  for (int i = 0; i < 2; ++i) {
    auto lease = Take(cache, peer_->Address());
    EXPECT_EQ(lease.Channel(), first);
    EXPECT_NE(Ask(lease.Channel()), grpc::StatusCode::UNAVAILABLE);
  }
  // Two leases at once share it too.
  auto a = Take(cache, peer_->Address());
  auto b = Take(cache, peer_->Address());
  EXPECT_EQ(a.Channel(), first);
  EXPECT_EQ(b.Channel(), first);
  EXPECT_EQ(peer_->Connections(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(ChannelCacheTest, WhatAChannelIsMadeOfIsPartOfItsKey) {
  ChannelCache cache;
  auto base = Take(cache, peer_->Address());
  ASSERT_NE(Ask(base.Channel()), grpc::StatusCode::UNAVAILABLE);

  // Other roots: a channel of their own, which does not trust this peer's certificate.
  FixedRoots otherRoots(otherPki_->CaPem());
  auto other =
      cache.Acquire(commons::Context::Background(), *config_, otherRoots, peer_->Address());
  ASSERT_TRUE(other);
  EXPECT_NE(other->Channel(), base.Channel());
  EXPECT_EQ(Ask(other->Channel()), grpc::StatusCode::UNAVAILABLE);

  // Another message-size limit, another address: new channels too.
  auto smaller = Config(4);
  EXPECT_NE(Take(cache, peer_->Address(), smaller.get()).Channel(), base.Channel());
  EXPECT_NE(Take(cache, "localhost:" + std::to_string(peer_->Port())).Channel(), base.Channel());
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_EQ(Take(cache, peer_->Address()).Channel(), base.Channel());

  // A target without a host fails as a dial does.
  auto bad = cache.Acquire(commons::Context::Background(), *config_, roots_, ":8086");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to establish grpc connection ", 0), 0u);
}

TEST_F(ChannelCacheTest, IdleChannelsAreDroppedAndTheLeastRecentlyUsedMakesRoom) {
  ChannelCache cache({.capacity = 2, .idle = 200ms});
  const std::string address = peer_->Address();
  const std::string byName = "localhost:" + std::to_string(peer_->Port());
  std::shared_ptr<grpc::Channel> held;
  {
    auto lease = Take(cache, address);
    held = lease.Channel();
    // In use for longer than the idle time: kept.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Take(cache, address).Channel(), held);
  }
  std::this_thread::sleep_for(300ms);
  const auto fresh = Take(cache, address).Channel();
  EXPECT_NE(fresh, held);
  ASSERT_NE(Ask(fresh), grpc::StatusCode::UNAVAILABLE);

  // A third key in a cache of two: the least recently used one goes.
  const auto named = Take(cache, byName).Channel();
  std::this_thread::sleep_for(5ms);
  (void)Take(cache, "127.0.0.1:1");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Take(cache, byName).Channel(), named);
  EXPECT_NE(Take(cache, address).Channel(), fresh);
}

TEST_F(ChannelCacheTest, ADistrustedChannelIsReplacedWhileItsLeaseKeepsIt) {
  ChannelCache cache;
  auto lease = Take(cache, peer_->Address());
  const auto channel = lease.Channel();
  lease.Distrust();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_NE(Ask(lease.Channel()), grpc::StatusCode::UNAVAILABLE);
  auto next = Take(cache, peer_->Address());
  EXPECT_NE(next.Channel(), channel);
  // The old lease's release leaves the new entry alone.
  lease = std::move(next);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(Take(cache, peer_->Address()).Channel(), lease.Channel());
}

}  // namespace
}  // namespace p2p::client::util
