// Test helpers of the folder watcher: a joined key service whose system token a test changes.
#pragma once

#include <mutex>
#include <string>

#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/service/key/key_service.h"

namespace p2p::client::peer::watch_folder::testutil {

class SwitchableToken final : public key::Service {
 public:
  explicit SwitchableToken(std::string token) : token_(std::move(token)) {}

  void Set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    std::lock_guard lock(mu_);
    return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth", token_);
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}

 private:
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace p2p::client::peer::watch_folder::testutil
