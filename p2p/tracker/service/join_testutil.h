// Test doubles of the access service as the join and certificate services reach it: a token
// service that records its requests and answers a scripted token or error, a certificate service
// with scripted texts, and an access wrapper over them (either may be null).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/access_wrapper/access_wrapper.h"

namespace p2p::tracker::service::join_fakes {

namespace tokens = access_client::tokens;

class RecordingTokens final : public p2p::common::access_wrapper::TokenServiceWrapper {
 public:
  commons::Result<tokens::TokenResponse> CreateToken(const commons::Context&,
                                                     const tokens::TokenRequest& request) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    if (fail) return commons::Unexpected(*fail);
    tokens::TokenResponse reply;
    reply.TokenValue = "token-" + std::to_string(requests.size());
    return reply;
  }
  commons::Result<bool> IsAdminToken(const commons::Context&,
                                     const access_client::models::VerifyResult&) override {
    return false;
  }
  std::pair<std::optional<access_client::models::JwtAccessToken>, std::optional<commons::Error>>
  ParseToken(const commons::Context&, const std::string&) override {
    return {std::nullopt, commons::Errorf("unused")};
  }
  commons::Result<tokens::RevokeResponse> RevokeToken(const commons::Context&,
                                                      const std::string&) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }
  commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context&, const std::string&,
      const access_client::models::ServiceId&) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }

  std::optional<commons::Error> fail;
  std::vector<tokens::TokenRequest> requests;

 private:
  std::mutex mu_;
};

class ScriptedCertificates final : public tokens::CertificateService {
 public:
  commons::Result<tokens::SignCertificateResponse> CreateSignedCertificate(
      const commons::Context&, const tokens::SignCertificateRequest& request) override {
    signRequests.push_back(request);
    if (signFailure) return commons::Unexpected(*signFailure);
    return tokens::SignCertificateResponse{"signed(" + request.PublicKey + ")"};
  }
  commons::Result<std::string> FindRootCA(const commons::Context&) override { return rootCa; }
  commons::Result<std::string> FindTokenCA(const commons::Context&) override { return tokenCa; }
  commons::Result<tokens::TlsKeyPair> GenerateTlsKeyPair(const commons::Context&) override {
    return commons::Unexpected(commons::Errorf("unused"));
  }

  std::optional<commons::Error> signFailure;
  commons::Result<std::string> rootCa = std::string();
  commons::Result<std::string> tokenCa = std::string();
  std::vector<tokens::SignCertificateRequest> signRequests;
};

class JoinTestAccess final : public p2p::common::access_wrapper::AccessWrapper {
 public:
  JoinTestAccess(std::shared_ptr<RecordingTokens> tokenService,
                 std::shared_ptr<ScriptedCertificates> certificates)
      : tokens_(std::move(tokenService)), certificates_(std::move(certificates)) {}
  std::shared_ptr<tokens::CertificateService> GetCertificateService() override {
    return certificates_;
  }
  std::shared_ptr<tokens::SlimTokenService> GetPermissionLessTokenService() override {
    return nullptr;
  }
  std::shared_ptr<p2p::common::access_wrapper::TokenServiceWrapper> GetTokenService() override {
    return tokens_;
  }
  std::shared_ptr<access_client::platform_config::PlatformConfigService>
  NewPlatformConfigurationService() override {
    return nullptr;
  }

 private:
  std::shared_ptr<RecordingTokens> tokens_;
  std::shared_ptr<ScriptedCertificates> certificates_;
};

// The fields every peer token request carries, and the given ones.
inline void ExpectPeerTokenRequest(const tokens::TokenRequest& r, const std::string& user,
                                   const std::vector<std::string>& scope, int64_t expiresIn,
                                   const std::string& payload) {
  EXPECT_EQ(r.GrantType, "client_credentials");
  EXPECT_EQ(r.UserName, user);
  ASSERT_TRUE(r.Scope);
  EXPECT_EQ(r.Scope->values, scope);
  ASSERT_TRUE(r.Audience);
  EXPECT_EQ(r.Audience->values, std::vector<std::string>{"tvmove@*"});
  EXPECT_FALSE(r.Refreshable);
  EXPECT_EQ(r.ExpiresIn, expiresIn);
  EXPECT_EQ(r.Payload, payload);
}

}  // namespace p2p::tracker::service::join_fakes
