#include "standins/platform/grpc_services.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "access/contracts/authentication/authentication.grpc.pb.h"
#include "access/contracts/config/platform_config.grpc.pb.h"
#include "access/contracts/permission/permission.grpc.pb.h"
#include "access/contracts/token/token.grpc.pb.h"
#include "standins/platform/grpc_calls.h"
#include "standins/platform/queued_stream.h"

namespace standins::platform {

namespace {

namespace auth = com::tarvos::access::v1::authentication;
namespace token = com::tarvos::access::v1::token;
namespace config = com::tarvos::access::v1::config;
namespace perm = com::tarvos::access::v1::permission;

constexpr char kAuthService[] = "/com.tarvos.access.v1.authentication.AuthenticationResource/";
constexpr char kTokenService[] = "/com.tarvos.access.v1.token.TokenResource/";
constexpr char kConfigService[] = "/com.tarvos.access.v1.config.PlatformConfigResource/";
constexpr char kPermissionService[] = "/com.tarvos.access.v1.permission.PermissionResource/";

std::string Method(const char* service, const char* name) { return std::string(service) + name; }

grpc::Status NotHere() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served here"); }

// A server stream fed by a hub. It subscribes once admitted and finishes when told to end, when
// the client goes, or when a send fails; it deletes itself when the library is done with it.
template <class Event, class Proto>
class HubStream final : public grpc::ServerWriteReactor<Proto>, public QueuedStream<Event> {
 public:
  using Convert = void (*)(const Event&, Proto*);

  static HubStream* Open(Sim& sim, StreamHub<Event>& hub, Convert convert,
                         grpc::CallbackServerContext* ctx, const std::string& method,
                         const google::protobuf::Message* request) {
    auto* stream = new HubStream(sim, hub, convert);
    Admission a = Admit(sim, ctx, method, request);
    stream->seq_ = a.seq;
    // Runs under the slot's lock, which OnDone takes too.
    auto decide = [a](HubStream* s) {
      if (a.fault && a.fault->code != 0) {
        s->End(StreamEnd{a.fault->code, a.fault->message});
      } else if (!a.authorized) {
        s->End(StreamEnd{static_cast<int>(grpc::StatusCode::UNAUTHENTICATED),
                         Unauthenticated().error_message()});
      } else {
        // Initial metadata goes first, so that a client can tell the stream is subscribed.
        s->StartSendInitialMetadata();
        s->subscribed_ = true;
        s->hub_.Subscribe(s);
      }
    };
    if (a.fault && a.fault->delay_ms > 0) {
      // The slot outlives the stream, so a delayed start never touches a finished one.
      sim.delayer().After(std::chrono::milliseconds(a.fault->delay_ms),
                          [slot = stream->slot_, decide] {
                            std::lock_guard lock(slot->mu);
                            if (slot->stream != nullptr) decide(slot->stream);
                          });
    } else {
      std::lock_guard lock(stream->slot_->mu);
      decide(stream);
    }
    return stream;
  }

  void OnCancel() override { this->Cancelled(); }
  void OnWriteDone(bool ok) override { this->SendDone(ok); }

  void OnDone() override {
    {
      std::lock_guard lock(slot_->mu);
      slot_->stream = nullptr;
      if (subscribed_) hub_.Unsubscribe(this);
    }
    delete this;
  }

 protected:
  void StartSend(const Event& event) override {
    message_.Clear();
    convert_(event, &message_);
    this->StartWrite(&message_);
  }

  void StartFinish(const StreamEnd& end) override {
    sim_.SetOutcome(seq_, end.code);
    this->Finish(grpc::Status(static_cast<grpc::StatusCode>(end.code), end.message));
  }

 private:
  struct Slot {
    std::mutex mu;
    HubStream* stream;
  };

  HubStream(Sim& sim, StreamHub<Event>& hub, Convert convert)
      : sim_(sim), hub_(hub), convert_(convert), slot_(std::make_shared<Slot>()) {
    slot_->stream = this;
  }

  Sim& sim_;
  StreamHub<Event>& hub_;
  Convert convert_;
  std::shared_ptr<Slot> slot_;
  uint64_t seq_ = 0;
  bool subscribed_ = false;  // under slot_->mu
  Proto message_;
};

void ToProto(const ConfigEvent& e, config::AffectedConfigsResponse* out) {
  out->set_type(static_cast<config::ConfigUpdateType>(e.type));
  if (e.record) {
    auto* model = out->mutable_configuration();
    model->set_configkey(e.record->key);
    model->set_config(e.record->config);
    model->set_revision(e.record->revision);
    model->set_issecret(e.record->is_secret);
  }
}

void ToProto(const PermissionEvent& e, perm::AffectedEntitiesResponse* out) {
  out->set_type(static_cast<perm::AffectedEntitiesType>(e.type));
  for (const auto& id : e.permission_ids) out->add_permission_ids(id);
  for (const auto& u : e.user_names) out->add_user_names(u);
  for (const auto& g : e.group_names) out->add_group_names(g);
}

// A stream method that is not served: journaled, then UNIMPLEMENTED.
template <class Proto>
class RefusedStream final : public grpc::ServerWriteReactor<Proto> {
 public:
  RefusedStream(Sim& sim, grpc::CallbackServerContext* ctx, const std::string& method,
                const google::protobuf::Message* request) {
    Admission a = Admit(sim, ctx, method, request);
    grpc::Status status = a.fault && a.fault->code != 0
                              ? grpc::Status(static_cast<grpc::StatusCode>(a.fault->code),
                                             a.fault->message)
                              : NotHere();
    sim.SetOutcome(a.seq, status.error_code());
    this->Finish(status);
  }
  void OnDone() override { delete this; }
};

class AuthenticationService final : public auth::AuthenticationResource::CallbackService {
 public:
  explicit AuthenticationService(Sim& sim) : sim_(sim) {}

  grpc::ServerUnaryReactor* VerifyToken(grpc::CallbackServerContext* ctx,
                                        const auth::TokenVerifyRequest* req,
                                        auth::TokenVerifyResponse* resp) override {
    return Unary(sim_, ctx, Method(kAuthService, "VerifyToken"), req, true, [this, req, resp] {
      Verdict verdict;
      if (auto forced = sim_.verdicts().Take("", "")) {
        verdict = *forced;
      } else {
        verdict = sim_.tokens().Verify(req->token(), req->verify_audience(), NowSeconds());
      }
      resp->set_successful(verdict.successful);
      if (!verdict.successful) resp->set_reason(verdict.reason);
      return grpc::Status::OK;
    });
  }

 private:
  Sim& sim_;
};

class TokenService final : public token::TokenResource::CallbackService {
 public:
  explicit TokenService(Sim& sim) : sim_(sim) {}

  grpc::ServerUnaryReactor* CreateOrRefreshToken(grpc::CallbackServerContext* ctx,
                                                 const token::TokenCreateRefreshRequest* req,
                                                 token::CreatedTokenResponse* resp) override {
    return Unary(sim_, ctx, Method(kTokenService, "CreateOrRefreshToken"), req, true,
                 [this, req, resp] {
                   TokenRequest r;
                   r.grant_type = req->grant_type();
                   if (req->has_refresh_token()) r.refresh_token = req->refresh_token().value();
                   r.scope = req->scope();
                   if (req->has_username()) r.username = req->username().value();
                   if (req->has_audience()) r.audience = req->audience().value();
                   if (req->has_expires_in()) r.expires_in = req->expires_in().value();
                   r.refreshable = req->refreshable();
                   if (req->has_token_extension()) r.token_extension = req->token_extension().value();
                   auto created = sim_.tokens().Create(r, NowSeconds());
                   if (!created) {
                     return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                         created.error().message());
                   }
                   resp->set_access_token(created->access_token);
                   if (created->refresh_token) {
                     resp->mutable_refresh_token()->set_value(*created->refresh_token);
                   }
                   resp->set_expires_in(created->expires_in);
                   resp->set_scope(created->scope);
                   resp->set_token_type(created->token_type);
                   return grpc::Status::OK;
                 });
  }

  grpc::ServerUnaryReactor* Exists(grpc::CallbackServerContext* ctx,
                                   const token::TokenExistsRequest* req,
                                   token::TokenExistsResponse* resp) override {
    return Unary(sim_, ctx, Method(kTokenService, "Exists"), req, true, [this, req, resp] {
      resp->set_exists(sim_.tokens().Exists(req->token_id()));
      return grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* RevokeToken(grpc::CallbackServerContext* ctx,
                                        const token::RevokeTokenRequest* req,
                                        token::RevokeTokenResponse*) override {
    return Unary(sim_, ctx, Method(kTokenService, "RevokeToken"), req, false, NotHere);
  }

  grpc::ServerUnaryReactor* SearchUserTokens(grpc::CallbackServerContext* ctx,
                                             const token::SearchTokenRequest* req,
                                             token::SearchTokenResponse*) override {
    return Unary(sim_, ctx, Method(kTokenService, "SearchUserTokens"), req, false, NotHere);
  }

 private:
  Sim& sim_;
};

class ConfigService final : public config::PlatformConfigResource::CallbackService {
 public:
  explicit ConfigService(Sim& sim) : sim_(sim) {}

  grpc::ServerUnaryReactor* GetConfig(grpc::CallbackServerContext* ctx,
                                      const config::GetConfigRequest* req,
                                      config::ConfigModel* resp) override {
    return Unary(sim_, ctx, Method(kConfigService, "GetConfig"), req, true, [this, req, resp] {
      ConfigRecord rec = sim_.store().Get(req->configkey());
      resp->set_configkey(rec.key);
      resp->set_config(rec.config);
      resp->set_revision(rec.revision);
      resp->set_issecret(rec.is_secret);
      return grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* SetConfig(grpc::CallbackServerContext* ctx,
                                      const config::ConfigModel* req,
                                      config::SetConfigResponse*) override {
    return Unary(sim_, ctx, Method(kConfigService, "SetConfig"), req, true, [this, req] {
      auto st = sim_.store().Set(ConfigRecord{req->configkey(), req->config(), req->revision(),
                                              req->issecret()});
      if (!st) {
        std::fprintf(stderr, "platform-sim: config %s write at revision %lld refused\n",
                     req->configkey().c_str(), static_cast<long long>(req->revision()));
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, st.error().message());
      }
      std::fprintf(stderr, "platform-sim: config %s written at revision %lld\n",
                   req->configkey().c_str(), static_cast<long long>(req->revision()));
      return grpc::Status::OK;
    });
  }

  grpc::ServerWriteReactor<config::AffectedConfigsResponse>* OnConfigAffected(
      grpc::CallbackServerContext* ctx, const config::OnConfigAffectedRequest* req) override {
    return HubStream<ConfigEvent, config::AffectedConfigsResponse>::Open(
        sim_, sim_.config_hub(), &ToProto, ctx, Method(kConfigService, "OnConfigAffected"), req);
  }

 private:
  Sim& sim_;
};

class PermissionService final : public perm::PermissionResource::CallbackService {
 public:
  explicit PermissionService(Sim& sim) : sim_(sim) {}

  grpc::ServerWriteReactor<perm::AffectedEntitiesResponse>* OnPermissionsAffected(
      grpc::CallbackServerContext* ctx, const perm::OnPermissionsAffectedRequest* req) override {
    return HubStream<PermissionEvent, perm::AffectedEntitiesResponse>::Open(
        sim_, sim_.permission_hub(), &ToProto, ctx,
        Method(kPermissionService, "OnPermissionsAffected"), req);
  }

  grpc::ServerUnaryReactor* CreatePermissions(grpc::CallbackServerContext* ctx,
                                              const perm::CreatePermissionsRequest* req,
                                              perm::CreatePermissionsResponse*) override {
    return Unary(sim_, ctx, Method(kPermissionService, "CreatePermissions"), req, false, NotHere);
  }
  grpc::ServerUnaryReactor* ListPermissions(grpc::CallbackServerContext* ctx,
                                            const perm::ListPermissionsRequest* req,
                                            perm::ListPermissionsResponse*) override {
    return Unary(sim_, ctx, Method(kPermissionService, "ListPermissions"), req, false, NotHere);
  }
  grpc::ServerUnaryReactor* SearchPermissions(grpc::CallbackServerContext* ctx,
                                              const perm::SearchPermissionsRequest* req,
                                              perm::SearchPermissionsResponse*) override {
    return Unary(sim_, ctx, Method(kPermissionService, "SearchPermissions"), req, false, NotHere);
  }
  grpc::ServerUnaryReactor* UpsertPermissions(grpc::CallbackServerContext* ctx,
                                              const perm::UpsertPermissionsRequest* req,
                                              perm::UpsertPermissionsResponse*) override {
    return Unary(sim_, ctx, Method(kPermissionService, "UpsertPermissions"), req, false, NotHere);
  }
  grpc::ServerUnaryReactor* DeletePermissions(grpc::CallbackServerContext* ctx,
                                              const perm::DeletePermissionsRequest* req,
                                              perm::DeletePermissionsResponse*) override {
    return Unary(sim_, ctx, Method(kPermissionService, "DeletePermissions"), req, false, NotHere);
  }
  grpc::ServerWriteReactor<perm::ListPermissionsStreamResponse>* ListPermissionsStream(
      grpc::CallbackServerContext* ctx, const perm::ListPermissionsStreamRequest* req) override {
    return new RefusedStream<perm::ListPermissionsStreamResponse>(
        sim_, ctx, Method(kPermissionService, "ListPermissionsStream"), req);
  }

 private:
  Sim& sim_;
};

// Any other method: journaled and answered UNIMPLEMENTED without reading the request.
class Fallback final : public grpc::CallbackGenericService {
 public:
  explicit Fallback(Sim& sim) : sim_(sim) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Refuse final : public grpc::ServerGenericBidiReactor {
     public:
      Refuse(Sim& sim, grpc::GenericCallbackServerContext* ctx) {
        Admission a = Admit(sim, ctx, ctx->method(), nullptr);
        grpc::Status status = a.fault && a.fault->code != 0
                                  ? grpc::Status(static_cast<grpc::StatusCode>(a.fault->code),
                                                 a.fault->message)
                                  : grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                                 "method " + ctx->method() + " is not served");
        sim.SetOutcome(a.seq, status.error_code());
        Finish(status);
      }
      void OnDone() override { delete this; }
    };
    return new Refuse(sim_, ctx);
  }

 private:
  Sim& sim_;
};

}  // namespace

struct AccessServices::Impl {
  explicit Impl(Sim& sim)
      : authentication(sim), tokens(sim), configs(sim), permissions(sim), fallback(sim) {}
  AuthenticationService authentication;
  TokenService tokens;
  ConfigService configs;
  PermissionService permissions;
  Fallback fallback;
};

AccessServices::AccessServices(Sim& sim) : impl_(std::make_unique<Impl>(sim)) {}
AccessServices::~AccessServices() = default;

void AccessServices::AddTo(grpc::ServerBuilder& builder, bool with_fallback) {
  builder.RegisterService(&impl_->authentication);
  builder.RegisterService(&impl_->tokens);
  builder.RegisterService(&impl_->configs);
  builder.RegisterService(&impl_->permissions);
  if (with_fallback) builder.RegisterCallbackGenericService(&impl_->fallback);
}

}  // namespace standins::platform
