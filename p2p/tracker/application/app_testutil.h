// Test helpers of the tracker's start-up: loopback ports, and an access wrapper over given
// services.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "p2p/common/access_wrapper/access_wrapper.h"

namespace p2p::tracker::application::testing {

// A loopback port that was free a moment ago; 0 when none could be had.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a TCP connection to the loopback port is accepted.
inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// An access wrapper over the given store and certificate service (either may be null) and no
// token services.
class TestAccess final : public p2p::common::access_wrapper::AccessWrapper {
 public:
  explicit TestAccess(access_client::platform_config::PlatformConfigServicePtr store,
                      std::shared_ptr<access_client::tokens::CertificateService> certs = nullptr)
      : store_(std::move(store)), certs_(std::move(certs)) {}
  std::shared_ptr<access_client::tokens::CertificateService> GetCertificateService() override {
    return certs_;
  }
  std::shared_ptr<access_client::tokens::SlimTokenService> GetPermissionLessTokenService()
      override {
    return nullptr;
  }
  std::shared_ptr<p2p::common::access_wrapper::TokenServiceWrapper> GetTokenService() override {
    return nullptr;
  }
  std::shared_ptr<access_client::platform_config::PlatformConfigService>
  NewPlatformConfigurationService() override {
    return store_;
  }

 private:
  access_client::platform_config::PlatformConfigServicePtr store_;
  std::shared_ptr<access_client::tokens::CertificateService> certs_;
};

}  // namespace p2p::tracker::application::testing
