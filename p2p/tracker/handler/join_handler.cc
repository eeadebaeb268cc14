#include "p2p/tracker/handler/join_handler.h"

#include <functional>
#include <utility>

#include "access/client/server_call/grpc_server_call.h"
#include "access/client/utils/time.h"
#include "p2p/common/join/find_ip.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/join/root_certificate.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::handler {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;
using p2p::common::rpc::ToGrpcStatus;
using p2p::tracker::service::CertificateProvider;
using p2p::tracker::service::CertificateService;
using p2p::tracker::service::CertificateServicePtr;
using p2p::tracker::service::JoinServicePtr;
using p2p::tracker::service::ha::HaServicePtr;

class PeerJoinHandler final : public tracker_pb::PeerJoinResource::Service {
 public:
  PeerJoinHandler(const commons::Context& ctx, commons::log::LoggerPtr logger,
                  JoinServicePtr joinService, CertificateServicePtr certificateService,
                  HaServicePtr haService)
      : ctx_(ctx),
        logger_(std::move(logger)),
        joinService_(std::move(joinService)),
        certificateService_(std::move(certificateService)),
        haService_(std::move(haService)) {}

  grpc::Status FindIp(grpc::ServerContext* call, const tracker_pb::FindIpRequest*,
                      tracker_pb::FindIpResponse* reply) override {
    auto ip = p2p::common::join::FindIp(call->peer());
    if (!ip) {
      logger_->Errorfc(ctx_, p2p::common::join::kFindIpFailedLog);
      return ToGrpcStatus(ip.error());
    }
    reply->set_ip(*ip);
    return grpc::Status::OK;
  }

  grpc::Status ExchangeAuth(grpc::ServerContext* call,
                            const tracker_pb::ExchangeAuthRequest* request,
                            tracker_pb::ExchangeAuthResponse* reply) override {
    ServerCall sc(*call, ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    auto verdict = joinService_->VerifyJoinRequest(ctx, request->join_token());
    if (!verdict.status) {
      logger_->Errorfc(ctx, "Verify token failed with error %+v", verdict.status.error());
      return ToGrpcStatus(verdict.status.error());
    }
    auto token = joinService_->CreatePeerWorkToken(ctx, verdict.issuer);
    if (!token) {
      logger_->Errorfc(ctx, "Creating token failed with error %+v", token.error());
      return ToGrpcStatus(token.error());
    }
    reply->set_access_token(*token);
    return grpc::Status::OK;
  }

  // The request's times are not checked: they only date it.
  grpc::Status SignCertificate(grpc::ServerContext* call,
                               const tracker_pb::SignCertificateRequest* request,
                               tracker_pb::SignCertificateResponse* reply) override {
    ServerCall sc(*call, ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    auto key = GetPaddedJoinKey(ctx, *haService_);
    if (!key) return ToGrpcStatus(key.error());
    auto claims =
        p2p::common::join::ExtractClaimsFromToken(request->peer_certificate_token(), *key);
    if (!claims) return ToGrpcStatus(claims.error());
    auto token =
        certificateService_->GenerateCertificate(ctx, claims->Certificate, claims->SubjectIpOrDns);
    if (!token) {
      logger_->Warningfc(ctx, "Failed to generate certificate %+v", token.error());
      return ToGrpcStatus(token.error());
    }
    reply->set_signed_certificate_token(*token);
    return grpc::Status::OK;
  }

 private:
  commons::Context ctx_;
  commons::log::LoggerPtr logger_;
  JoinServicePtr joinService_;
  CertificateServicePtr certificateService_;
  HaServicePtr haService_;
};

class RootCertHandler final : public tracker_pb::RootCertificateResource::Service {
 public:
  RootCertHandler(const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
                  commons::log::LoggerPtr logger, CertificateServicePtr certificateService,
                  HaServicePtr haService)
      : ctx_(ctx),
        cfg_(std::move(config)),
        logger_(std::move(logger)),
        certificateService_(std::move(certificateService)),
        haService_(std::move(haService)) {}

  grpc::Status GetRootCertificate(grpc::ServerContext* call,
                                  const tracker_pb::GetRootCertificateRequest* request,
                                  tracker_pb::GetRootCertificateResponse* reply) override {
    return getCertainCertificate(
        *call, *request, *reply,
        std::bind_front(&CertificateService::GetRootCertificate, certificateService_));
  }

  grpc::Status GetTokensCertificate(grpc::ServerContext* call,
                                    const tracker_pb::GetRootCertificateRequest* request,
                                    tracker_pb::GetRootCertificateResponse* reply) override {
    return getCertainCertificate(
        *call, *request, *reply,
        std::bind_front(&CertificateService::GetTokensRootCertificate, certificateService_));
  }

 private:
  grpc::Status getCertainCertificate(grpc::ServerContext& call,
                                     const tracker_pb::GetRootCertificateRequest& request,
                                     tracker_pb::GetRootCertificateResponse& reply,
                                     const CertificateProvider& provider) {
    ServerCall sc(call, ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    // One read serves the check and the answer, so both use the same key.
    auto record = haService_->GetJoinKeyFromConfig(ctx);
    commons::Status checked = record ? p2p::common::join::VerifyApproveTokenWithJoinKey(
                                           ctx, request.approve_token(), record->record.Key,
                                           access_client::utils::NowUTCSeconds())
                                     : commons::Status(commons::Unexpected(record.error()));
    if (!checked) {
      logger_->Warningfc(ctx, "Error error verifying token %+v", checked.error());
      return ToGrpcStatus(checked.error());
    }
    auto certificate = provider(ctx, record->record.Key);
    if (!certificate) {
      logger_->Warningfc(ctx, "Error getting root certificate %+v", certificate.error());
      return ToGrpcStatus(certificate.error());
    }
    reply.set_root_certificate(*certificate);
    return grpc::Status::OK;
  }

  commons::Context ctx_;
  p2p::tracker::config::TrackerConfigPtr cfg_;
  commons::log::LoggerPtr logger_;
  CertificateServicePtr certificateService_;
  HaServicePtr haService_;
};

}  // namespace

commons::Result<std::string> GetPaddedJoinKey(const commons::Context& ctx,
                                              p2p::tracker::service::ha::HaService& haService) {
  auto record = haService.GetJoinKeyFromConfig(ctx);
  if (!record) return commons::Unexpected(record.error());
  return p2p::common::join::GetPaddedJoinKey(ctx, record->record.Key);
}

std::shared_ptr<grpc::Service> NewPeerJoinHandler(const commons::Context& ctx,
                                                  const p2p::common::LoggerBearer& bearer,
                                                  JoinServicePtr joinService,
                                                  CertificateServicePtr certificateService,
                                                  HaServicePtr haService) {
  return std::make_shared<PeerJoinHandler>(ctx, bearer.GetLogger("join-handler"),
                                           std::move(joinService), std::move(certificateService),
                                           std::move(haService));
}

std::shared_ptr<grpc::Service> NewRootCertificateResourceServer(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer, CertificateServicePtr certificateService,
    HaServicePtr haService) {
  return std::make_shared<RootCertHandler>(ctx, std::move(config), bearer.GetLogger("join-handler"),
                                           std::move(certificateService), std::move(haService));
}

}  // namespace p2p::tracker::handler
