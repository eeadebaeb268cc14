#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/models/service_id.h"
#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/client/tokens/certificate_service.h"
#include "access/client/utils/time.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/fd_io.h"
#include "p2p/client/global/config/join_key_check.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/certificate/identity_files.h"
#include "p2p/common/join/certificate_request.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/join/root_certificate.h"

namespace p2p::client::certificate {
namespace {

namespace join = p2p::common::join;
using commons::Context;
using commons::Result;
using commons::Unexpected;
using commons::log::Logger;

constexpr size_t kLoggedEdge = 50;

class ClientCertificateServiceImpl final : public ClientCertificateService {
 public:
  explicit ClientCertificateServiceImpl(CertPool pool) : pool_(std::move(pool)) {}
  const CertPool& GetCertificatePool(const Context&) const override { return pool_; }

 private:
  const CertPool pool_;
};

class TokenCertificateProviderImpl final : public TokenCertificateProvider {
 public:
  explicit TokenCertificateProviderImpl(std::string der) : der_(std::move(der)) {}
  const std::string& Get() const override { return der_; }

 private:
  const std::string der_;
};

// The verified "public_key" text of an answer token.
Result<std::string> AnswerText(const Context& ctx, std::string_view token,
                               std::string_view joinKey) {
  auto key = join::GetPaddedJoinKey(ctx, joinKey);
  if (!key) return Unexpected(key.error());
  auto claims = join::ExtractClaimsFromToken(token, *key);
  if (!claims) return Unexpected(claims.error());
  return std::move(claims->Certificate);
}

Result<std::string> CallGetRootCertificate(const Context& ctx, RootCertificateClient& client,
                                           const std::string& approveToken,
                                           std::string_view joinKey) {
  tracker_pb::GetRootCertificateRequest request;
  request.set_approve_token(approveToken);
  tracker_pb::GetRootCertificateResponse response;
  grpc::Status status = access_client::rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
    return client.GetRootCertificate(&call, request, &response);
  });
  if (auto s = access_client::rpc::FromGrpcStatus(status, ctx); !s) return Unexpected(s.error());
  return AnswerText(ctx, response.root_certificate(), joinKey);
}

class RootCaLoader {
 public:
  RootCaLoader(const Context& ctx, Logger& logger, const config::ClientConfig& cfg,
               const RootCertClientFactory& factory)
      : ctx_(ctx), logger_(logger), cfg_(cfg), factory_(factory) {}

  Result<CertPool> Load() {
    const std::string folder = cfg_.GetCertificatesFolderPath();
    if (auto s = EnsureCertificatesFolder(folder); !s) {
      return Panic("Unable to create certificates folder %v", s.error());
    }
    auto text = loadAccessRootCertificate();
    if (!text) return Unexpected(text.error());
    if (text->size() <= kLoggedEdge) {
      logger_.Debugfc(ctx_, "Using access root cert with length %d", text->size());
    } else {
      logger_.Debugfc(ctx_, "Using access root cert %s...%s", text->substr(0, kLoggedEdge),
                      text->substr(text->size() - kLoggedEdge));
    }
    std::string joined;
    for (char c : *text) {
      if (c != '\n' && c != '\r') joined.push_back(c);
    }
    auto der = commons::crypto::primitives::Base64StdDecode(joined);
    if (!der) return Panic("Couldn't decode root certificate %+v", der.error());

    CertPool pool = p2p::common::os_certificate_provider::InitOsPool(ctx_, logger_);
    const std::string pem = CertificatePem(*der);
    if (auto s = WriteIdentityFile(ctx_, folder, kAccessRootFile, pem); !s) {
      return Panic("Failed to write tarvos access root certificate %v", s.error());
    }
    if (!pool.AppendCertsFromPem(pem)) {
      logger_.Panicfc(ctx_, "Failed to append pem certificate to the cert pool");
      return Unexpected(commons::Errorf("Failed to append pem certificate to the cert pool"));
    }
    return pool;
  }

 private:
  template <class... Args>
  tl::unexpected<commons::Error> Panic(std::string_view format, const Args&... args) {
    std::string text = commons::Sprintf(format, args...);
    logger_.Panicfc(ctx_, "%s", text);
    return Unexpected(commons::Errorf("%s", text));
  }

  Result<std::string> loadAccessRootCertificate() {
    const std::string path = cfg_.GetAccessRootCertificate();
    if (!path.empty()) {
      auto content = commons::io::ReadFile(path);
      if (!content) {
        logger_.Warningfc(ctx_, "Could not read from access root certificate path %s. err %s", path,
                          content.error().message());
      } else if (!content->empty()) {
        return std::move(*content);
      }
    }
    return fetchCertificateFromInsecureTrackerConnection();
  }

  Result<std::string> fetchCertificateFromInsecureTrackerConnection() {
    const std::string joinKey = cfg_.GetJoinKey();
    const std::string address = cfg_.GetTrackerInitialConnectionUrl();
    auto token = join::CreateApproveToken(joinKey, access_client::utils::NowUTCSeconds());
    if (!token) return Panic("Error creating token %+v", token.error());

    auto client = plainClient(address);
    if (!client) return Unexpected(client.error());
    auto text = CallGetRootCertificate(ctx_, **client, *token, joinKey);
    if (text) return text;
    logger_.Infofc(ctx_,
                   "Could not get root certificate from %s with insecure connection. Falling back "
                   "to secure connection. Error: %s",
                   address, text.error().message());
    client = secureFirstClient(address);
    if (!client) return Unexpected(client.error());
    text = CallGetRootCertificate(ctx_, **client, *token, joinKey);
    if (!text) return Panic("error getting root certificate from Access %+v", text.error());
    return text;
  }

  Result<RootCertificateClientPtr> plainClient(const std::string& address) {
    auto client = factory_(false);
    if (!client) {
      return Panic(
          "Could not connect to initial connection url %s with insecure connection. Error: %+v",
          address, client.error());
    }
    return client;
  }

  Result<RootCertificateClientPtr> secureFirstClient(const std::string& address) {
    auto client = factory_(true);
    if (client) return client;
    logger_.Infofc(ctx_,
                   "Could not connect to initial connection url %s with secured connection. "
                   "Falling back to insecure connection. Error: %s",
                   address, client.error().message());
    return plainClient(address);
  }

  const Context& ctx_;
  Logger& logger_;
  const config::ClientConfig& cfg_;
  const RootCertClientFactory& factory_;
};

class SigningServiceImpl final : public SigningService {
 public:
  SigningServiceImpl(commons::log::LoggerPtr logger, const config::Service& config,
                     p2p::common::access_wrapper::AccessWrapperPtr access)
      : logger_(std::move(logger)), config_(config), access_(std::move(access)) {}

  Result<SignedCertificate> GenerateSignedCertificate(const Context& ctx,
                                                      PeerJoinClient& client) override {
    auto cfg = config_.GetConfig();
    auto pair = access_client::tokens::GenerateTlsKeyPair();
    if (!pair)
      return Panic(ctx, "Failed to generate a key pair for the peer certificate %+v", pair.error());
    join::CertificateClaims claims = join::CertificateRequestClaims(
        pair->PublicKey, cfg->GetSelfGrpcAddress(), access_client::utils::NowUTCMillis());
    auto token = join::CreateTokenWithSignedPayload(claims, cfg->GetJoinKey());
    if (!token) return Panic(ctx, "Cant generate token for certificate request %+v", token.error());

    tracker_pb::SignCertificateRequest request;
    request.set_peer_certificate_token(*token);
    tracker_pb::SignCertificateResponse response;
    grpc::Status status = access_client::rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return client.SignCertificate(&call, request, &response);
    });
    if (auto s = access_client::rpc::FromGrpcStatus(status, ctx); !s) {
      return Panic(ctx, "Failed to sign certificate %+v", s.error());
    }

    auto tokens = access_ ? access_->GetPermissionLessTokenService() : nullptr;
    if (!tokens) {
      return Panic(ctx, "Failed to verify certificate response token %+v",
                   commons::Errorf("no offline token service"));
    }
    auto verdict = tokens->VerifyToken(ctx, response.signed_certificate_token(),
                                       access_client::models::ServiceId{"tvmove", ""});
    if (!verdict)
      return Panic(ctx, "Failed to verify certificate response token %+v", verdict.error());
    if (verdict->IsInvalid()) {
      return Panic(ctx, "Certificate response token is not valid: %+v",
                   *verdict->VerificationError);
    }
    const auto& claimsSet = verdict->Token ? verdict->Token->ClaimsSet() : nullptr;
    if (!claimsSet || !claimsSet->is_object() || !claimsSet->contains("ext") ||
        !(*claimsSet)["ext"].is_string()) {
      return Panic(ctx, "Certificate response token carries no text claim %s", "ext");
    }
    return SignedCertificate{(*claimsSet)["ext"].get<std::string>(), std::move(pair->PrivateKey)};
  }

 private:
  template <class... Args>
  tl::unexpected<commons::Error> Panic(const Context& ctx, std::string_view format,
                                       const Args&... args) {
    std::string text = commons::Sprintf(format, args...);
    logger_->Panicfc(ctx, "%s", text);
    return Unexpected(commons::Errorf("%s", text));
  }

  commons::log::LoggerPtr logger_;
  const config::Service& config_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
};

}  // namespace

Result<ClientCertificateServicePtr> NewCertificateService(const Context& ctx,
                                                          const p2p::common::LoggerBearer& bearer,
                                                          const config::Service& config,
                                                          RootCertClientFactory factory) {
  auto logger = bearer.GetLogger("certificate-loader");
  auto cfg = config.GetConfig();
  if (auto s = config::CheckJoinKey(ctx, *logger, cfg->GetJoinKey()); !s) {
    return Unexpected(s.error());
  }
  RootCaLoader loader(ctx, *logger, *cfg, factory);
  auto pool = loader.Load();
  if (!pool) return Unexpected(pool.error());
  return std::make_shared<ClientCertificateServiceImpl>(std::move(*pool));
}

Result<TokenCertificateProviderPtr> NewTokenCertificateProvider(
    const Context& ctx, const config::Service& config, const p2p::common::LoggerBearer& bearer,
    RootCertificateClient& client) {
  auto logger = bearer.GetLogger("certificate-loader");
  auto panic = [&](std::string text) -> tl::unexpected<commons::Error> {
    logger->Panicfc(ctx, "%s", text);
    return Unexpected(commons::Errorf("%s", text));
  };
  auto cfg = config.GetConfig();
  const std::string joinKey = cfg->GetJoinKey();
  if (auto s = config::CheckJoinKey(ctx, *logger, joinKey); !s) return Unexpected(s.error());
  auto token = join::CreateApproveToken(joinKey, access_client::utils::NowUTCSeconds());
  if (!token) return panic(commons::Sprintf("Error creating token %+v", token.error()));

  tracker_pb::GetRootCertificateRequest request;
  request.set_approve_token(*token);
  tracker_pb::GetRootCertificateResponse response;
  grpc::Status status = access_client::rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
    return client.GetTokensCertificate(&call, request, &response);
  });
  if (auto s = access_client::rpc::FromGrpcStatus(status, ctx); !s) {
    return panic(commons::Sprintf("Access client init failure %+v", s.error()));
  }
  auto text = AnswerText(ctx, response.root_certificate(), joinKey);
  if (!text)
    return panic(commons::Sprintf("Failed to extract certificate from token %+v", text.error()));
  auto der = join::DecodeCertificate(*text);
  if (!der) return panic(commons::Sprintf("Couldn't decode root certificate %+v", der.error()));
  if (auto s = join::ParseCertificate(*der); !s) {
    return panic(commons::Sprintf("Couldn't parse root certificate %+v", s.error()));
  }
  return std::make_shared<TokenCertificateProviderImpl>(std::move(*der));
}

SigningServicePtr NewSigningService(const Context&, const p2p::common::LoggerBearer& bearer,
                                    const config::Service& config,
                                    p2p::common::access_wrapper::AccessWrapperPtr access) {
  return std::make_shared<SigningServiceImpl>(bearer.GetLogger("signing-service"), config,
                                              std::move(access));
}

}  // namespace p2p::client::certificate
