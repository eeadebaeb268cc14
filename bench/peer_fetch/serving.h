// What the peer-network benches share: a bearer that logs nothing, one certificate as the root
// pool of the peer connections, and the serving side's download-token check (the offline access
// client over a test token key) with a token for one file name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/logging/logging.h"
#include "standins/testing/token_keys.h"

namespace peer_bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

class QuietBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

// The servers' certificate as the one root of the peer connections.
class OneRoot final : public p2p::client::certificate::ClientCertificateService {
 public:
  explicit OneRoot(const std::string& pem) { pool_.AppendCertsFromPem(pem); }
  const p2p::client::certificate::CertPool& GetCertificatePool(
      const commons::Context&) const override {
    return pool_;
  }

 private:
  p2p::client::certificate::CertPool pool_;
};

// The serving side's configuration (up to eight peers served at once) and token check, and a
// download token for `name` good for an hour. Ends the program when a step fails.
struct TokenServing {
  std::unique_ptr<standins::testing::TestTokenKey> key;
  p2p::common::access_wrapper::AccessWrapperPtr access;
  p2p::common::config::CommonConfigSupplier supplier;
  p2p::common::authentication::CommonAuthServicePtr auth;
  std::string token;
};

inline TokenServing StartTokenServing(const p2p::common::LoggerBearer& bearer,
                                      const std::string& name) {
  TokenServing s;
  auto key = standins::testing::TestTokenKey::Create();
  if (!key) Fail(key.error().message());
  s.key = std::move(*key);
  auto serving = std::make_shared<p2p::common::config::InMemoryCommonConfig>();
  auto values = serving->Values();
  values.MaximumPeersToServe = 8;
  serving->Set(values);
  s.supplier = [serving] { return p2p::common::config::CommonConfigPtr(serving); };
  auto access = p2p::common::access_wrapper::InitAccessClient(s.key->certificate_der(), *serving,
                                                              commons::log::NilLogger());
  if (!access) Fail(access.error().message());
  s.access = *access;
  s.auth = p2p::common::authentication::NewCommonAuthService(
      bearer, p2p::common::authentication::VerifierOf(s.access->GetPermissionLessTokenService()));
  const int64_t now = std::time(nullptr);
  auto token =
      s.key->Mint({{"aud", {"tvdep@*"}},
                   {"sub", "users/bench"},
                   {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(name) + ":read"},
                   {"iat", now},
                   {"exp", now + 3600},
                   {"jti", "bench"}});
  if (!token) Fail(token.error().message());
  s.token = *token;
  return s;
}

}  // namespace peer_bench
