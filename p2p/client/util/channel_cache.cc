#include "p2p/client/util/channel_cache.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/rpc/message_size.h"

namespace p2p::client::util {

using SteadyClock = std::chrono::steady_clock;

struct ChannelCache::State {
  struct Entry {
    std::shared_ptr<grpc::Channel> channel;
    int leases = 0;
    SteadyClock::time_point lastUsed;
  };

  explicit State(Options o) : options(o) {}

  // Entries without a lease unused for `idle`; the channels go to `dropped`, to be released
  // outside the lock.
  void SweepLocked(SteadyClock::time_point now,
                   std::vector<std::shared_ptr<grpc::Channel>>& dropped) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.leases == 0 && now - it->second.lastUsed >= options.idle) {
        dropped.push_back(std::move(it->second.channel));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Room for one more entry: the least recently used one goes, idle ones before those in use.
  void MakeRoomLocked(std::vector<std::shared_ptr<grpc::Channel>>& dropped) {
    while (!entries.empty() && entries.size() >= options.capacity) {
      auto victim = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        const bool idleFirst = (it->second.leases == 0) != (victim->second.leases == 0);
        if (idleFirst ? it->second.leases == 0 : it->second.lastUsed < victim->second.lastUsed) {
          victim = it;
        }
      }
      dropped.push_back(std::move(victim->second.channel));
      entries.erase(victim);
    }
  }

  const Options options;
  mutable std::mutex mu;
  std::map<std::string, Entry> entries;
  // Roots digest -> the credentials that trust those roots.
  std::map<std::string, std::shared_ptr<grpc::ChannelCredentials>> credentials;
};

namespace {

// A kept channel that gRPC already reports as failing would fail its next call at once.
bool Failing(grpc::Channel& channel) {
  const grpc_connectivity_state s = channel.GetState(false);
  return s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN;
}

}  // namespace

ChannelCache::ChannelCache() : ChannelCache(Options{}) {}

ChannelCache::ChannelCache(Options options) : state_(std::make_shared<State>(options)) {}

ChannelCache::~ChannelCache() {
  std::map<std::string, State::Entry> entries;
  std::lock_guard lock(state_->mu);
  entries.swap(state_->entries);
}

commons::Result<ChannelCache::Lease> ChannelCache::Acquire(
    const commons::Context& ctx, const config::Service& config,
    const certificate::ClientCertificateService& certificates, std::string_view address) {
  const std::string roots = certificates.GetCertificatePool(ctx).PemRoots();
  const std::string digest = commons::crypto::primitives::Sha256Hex(roots);
  const int64_t limitMb = config.GetConfig()->GetMaximumMessageSizeMb();
  std::string key = commons::Sprintf("%s\n%s\n%d", address, digest,
                                     p2p::common::rpc::MessageSizeLimitBytes(limitMb));

  std::vector<std::shared_ptr<grpc::Channel>> dropped;  // released after the lock
  std::lock_guard lock(state_->mu);
  const auto now = SteadyClock::now();
  state_->SweepLocked(now, dropped);
  if (auto it = state_->entries.find(key); it != state_->entries.end()) {
    if (!Failing(*it->second.channel)) {
      ++it->second.leases;
      it->second.lastUsed = now;
      return Lease(state_, std::move(key), it->second.channel);
    }
    dropped.push_back(std::move(it->second.channel));
    state_->entries.erase(it);
  }
  auto& credentials = state_->credentials[digest];
  if (!credentials) credentials = NewTlsCredentials(roots);
  auto channel = InitGrpcTlsClientWith(address, credentials, limitMb, state_->options.idle);
  if (!channel) return commons::Unexpected(channel.error());
  if (state_->options.capacity == 0) return Lease(nullptr, std::move(key), *channel);
  state_->MakeRoomLocked(dropped);
  state_->entries[key] = State::Entry{*channel, 1, now};
  return Lease(state_, std::move(key), *channel);
}

size_t ChannelCache::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

ChannelCache::Lease::Lease(std::shared_ptr<State> state, std::string key,
                           std::shared_ptr<grpc::Channel> channel)
    : state_(std::move(state)), key_(std::move(key)), channel_(std::move(channel)) {}

ChannelCache::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      channel_(std::move(other.channel_)) {}

ChannelCache::Lease& ChannelCache::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChannelCache::Lease::~Lease() { Release(); }

void ChannelCache::Lease::Release() {
  if (!state_) return;
  std::vector<std::shared_ptr<grpc::Channel>> dropped;
  {
    std::lock_guard lock(state_->mu);
    const auto now = SteadyClock::now();
    if (auto it = state_->entries.find(key_);
        it != state_->entries.end() && it->second.channel == channel_) {
      --it->second.leases;
      it->second.lastUsed = now;
    }
    state_->SweepLocked(now, dropped);
  }
  state_.reset();
}

void ChannelCache::Lease::Distrust() {
  if (!state_) return;
  std::shared_ptr<grpc::Channel> dropped;
  std::lock_guard lock(state_->mu);
  if (auto it = state_->entries.find(key_);
      it != state_->entries.end() && it->second.channel == channel_) {
    dropped = std::move(it->second.channel);
    state_->entries.erase(it);
  }
}

}  // namespace p2p::client::util
