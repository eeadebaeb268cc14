// Warm TLS channels to other peers, shared by the batches and the downloads of a process.
//
//   ChannelCache cache;
//   auto lease = cache.Acquire(ctx, config, certificates, peer.client_url());
//   if (!lease) ...;                       // "failed to establish grpc connection ..."
//   auto stub = ProviderResource::NewStub(lease->Channel());
//   ... a call failed for want of a connection: lease->Distrust();
//
// A new channel pays a TLS handshake and starts on cold HTTP/2 flow-control windows; a download
// made of many short batches would pay both in every batch. A channel is keyed by what it is made
// of: the address, the trusted roots and the message-size limit, so a change of any of them makes
// a new one. The TLS credentials are made once per set of roots.
//
// At most `capacity` channels are kept (the least recently used goes first); one that no lease
// held for `idle` is dropped at the next Acquire or release, and gRPC closes its connection after
// the same idle time on its own, so no thread of the cache's runs. A kept channel that gRPC
// reports as failing is replaced on Acquire, and one whose call failed for want of a connection is
// dropped by Distrust: the next batch dials anew instead of trusting gRPC's back-off. A lease
// keeps its channel usable after a drop, a Distrust or the cache's end.
//
// Thread safety: every member from any thread; a Lease belongs to one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/service/certificate/certificate_service.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace p2p::client::util {

class ChannelCache {
 public:
  struct Options {
    size_t capacity = 64;
    commons::Duration idle = std::chrono::minutes(2);
  };

  class Lease;
  struct State;

  ChannelCache();
  explicit ChannelCache(Options options);
  ~ChannelCache();
  ChannelCache(const ChannelCache&) = delete;
  ChannelCache& operator=(const ChannelCache&) = delete;

  // A channel to `address` as InitGrpcTlsClient makes it (trusting the certificate service's
  // pool, with maximumMessageSizeMb read now), warm when one was kept. Errors as there.
  commons::Result<Lease> Acquire(const commons::Context& ctx, const config::Service& config,
                                 const certificate::ClientCertificateService& certificates,
                                 std::string_view address);

  // Channels kept now.
  size_t Size() const;

 private:
  std::shared_ptr<State> state_;
};

// A channel in use; its release marks the channel's last use.
class ChannelCache::Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  // Drops the channel from the cache unless it was replaced already; this lease keeps it.
  void Distrust();

 private:
  friend class ChannelCache;
  Lease(std::shared_ptr<State> state, std::string key, std::shared_ptr<grpc::Channel> channel);
  void Release();

  std::shared_ptr<State> state_;
  std::string key_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace p2p::client::util
