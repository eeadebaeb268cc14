#include <utility>

#include "access/client/tokens/certificate_service.h"
#include "access/client/utils/time.h"
#include "p2p/common/join/root_certificate.h"
#include "p2p/tracker/service/certificate_service.h"
#include "p2p/tracker/service/join_service.h"

namespace p2p::tracker::service {
namespace {

namespace tokens = access_client::tokens;

constexpr int64_t kSignedCertificateTokenLifetimeSecs = 30;

class CertificateServiceImpl final : public CertificateService {
 public:
  CertificateServiceImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
                         p2p::common::access_wrapper::AccessWrapperPtr access, MillisClock now)
      : ctx_(ctx), logger_(std::move(logger)), access_(std::move(access)), now_(std::move(now)) {}

  commons::Result<std::string> GenerateCertificate(const commons::Context& ctx,
                                                   std::string_view publicKey,
                                                   std::string_view subject) override {
    auto certificates = certificateService();
    if (!certificates) return commons::Unexpected(certificates.error());
    auto tokenService = access_->GetTokenService();
    if (!tokenService) {
      return commons::Unexpected(
          commons::Errorf("cannot sign certificate: the access client has no token service"));
    }
    auto signedCert =
        (*certificates)
            ->CreateSignedCertificate(ctx, {std::string(publicKey), std::string(subject)});
    if (!signedCert) {
      logger_->Errorfc(ctx, "Couldn't create certificate %w", signedCert.error());
      return commons::Unexpected(signedCert.error());
    }
    auto reply = tokenService->CreateToken(
        ctx, PeerTokenRequest(subject, "", kSignedCertificateTokenLifetimeSecs,
                              std::move(signedCert->SignedCertificate)));
    if (!reply) {
      logger_->Errorfc(ctx, "Couldn't sign certificate %w", reply.error());
      return commons::Unexpected(reply.error());
    }
    return reply->TokenValue;
  }

  commons::Result<std::string> GetRootCertificate(const commons::Context& ctx,
                                                  std::string_view joinKey) override {
    return answerWith(ctx, joinKey, &tokens::CertificateService::FindRootCA,
                      "Couldn't find root ca %+v");
  }

  commons::Result<std::string> GetTokensRootCertificate(const commons::Context& ctx,
                                                        std::string_view joinKey) override {
    return answerWith(ctx, joinKey, &tokens::CertificateService::FindTokenCA,
                      "Couldn't find tokens ca %+v");
  }

 private:
  using Finder =
      commons::Result<std::string> (tokens::CertificateService::*)(const commons::Context&);

  commons::Result<std::string> answerWith(const commons::Context& ctx, std::string_view joinKey,
                                          Finder find, commons::LocatedFormat failureLog) {
    auto certificates = certificateService();
    if (!certificates) return commons::Unexpected(certificates.error());
    auto text = ((**certificates).*find)(ctx);
    if (!text) {
      logger_->Debugfc(ctx_, failureLog, text.error());
      return commons::Unexpected(text.error());
    }
    return buildInternalToken(joinKey, *text);
  }

  commons::Result<std::shared_ptr<tokens::CertificateService>> certificateService() const {
    auto service = access_->GetCertificateService();
    if (!service) {
      return commons::Unexpected(commons::Errorf("the access client has no certificate service"));
    }
    return service;
  }

  // Both certificate texts are standard base64 of the DER, the form the answer token carries; the
  // DER is what the shared signer takes, so the peer opens exactly the served text.
  commons::Result<std::string> buildInternalToken(std::string_view joinKey,
                                                  std::string_view certificateText) {
    auto token = [&]() -> commons::Result<std::string> {
      auto der = p2p::common::join::DecodeCertificate(certificateText);
      if (!der) return commons::Unexpected(der.error());
      return p2p::common::join::CreateAnswerToken(*der, joinKey, now_(),
                                                  p2p::common::join::kAnswerTokenLifetime);
    }();
    if (!token) logger_->Debugfc(ctx_, "Couldn't create response token %+v", token.error());
    return token;
  }

  commons::Context ctx_;
  commons::log::LoggerPtr logger_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
  MillisClock now_;
};

}  // namespace

CertificateServicePtr NewCertificateService(const commons::Context& ctx,
                                            const p2p::common::LoggerBearer& bearer,
                                            p2p::common::access_wrapper::AccessWrapperPtr access,
                                            MillisClock now) {
  if (!now) now = [] { return access_client::utils::NowUTCMillis(); };
  return std::make_shared<CertificateServiceImpl>(ctx, bearer.GetLogger("certificate-service"),
                                                  std::move(access), std::move(now));
}

}  // namespace p2p::tracker::service
