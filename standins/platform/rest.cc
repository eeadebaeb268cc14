#include "standins/platform/rest.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "standins/common/jws.h"
#include "standins/platform/http_reply.h"

namespace standins::platform {

namespace {

namespace http = ::platform::http;

struct RestCall {
  http::Request& request;
  std::string body;
};

using RestFn = std::function<Reply(RestCall&)>;

Reply Unauthorized() {
  return ErrorReply(401, "UNAUTHORIZED", "an admin token is required");
}

Reply BadRequest(std::string message) { return ErrorReply(400, "BAD_REQUEST", std::move(message)); }

class AccessApi : public std::enable_shared_from_this<AccessApi> {
 public:
  AccessApi(Sim& sim, AccessRestOptions options) : sim_(sim), options_(std::move(options)) {}

  commons::Status Register(http::Router& router) {
    struct Route {
      const char* method;
      const char* pattern;
      bool admin;
      Reply (AccessApi::*fn)(RestCall&);
    };
    static constexpr Route kRoutes[] = {
        {"GET", "/access/api/v1/system/ping", false, &AccessApi::Ping},
        {"POST", "/access/api/v1/registry/join", false, &AccessApi::Join},
        {"GET", "/access/api/v1/cert/root", false, &AccessApi::TokenCertificate},
        {"GET", "/access/api/v1/cert/ca", true, &AccessApi::CaCertificate},
        {"POST", "/access/api/v1/registry/certificate/sign", true, &AccessApi::SignCertificate},
        {"GET", "/access/api/v1/config/shared", false, &AccessApi::SharedConfig},
        {"GET", "/access/api/v1/users/:name", true, &AccessApi::User},
        {"POST", "/access/api/v1/groups/names", true, &AccessApi::GroupsByNames},
        {"POST", "/access/api/v1/permissions/principal", true, &AccessApi::Permissions},
        {"POST", "/access/api/v1/oauth/token/revoke", true, &AccessApi::RevokeToken},
        {"GET", "/access/api/v1/system/connection_info", false, &AccessApi::ConnectionInfo},
    };
    for (const auto& r : kRoutes) {
      auto fn = [this, f = r.fn](RestCall& c) { return (this->*f)(c); };  // Wrap keeps this alive
      auto st = router.Handle(r.method, r.pattern,
                              Wrap(commons::Sprintf("%s %s", r.method, r.pattern), r.admin, fn));
      if (!st) return st;
    }
    auto not_found = [](RestCall& c) {
      return ErrorReply(404, "NOT_FOUND", commons::Sprintf("no such endpoint: %s %s",
                                                           c.request.Method(), c.request.Path()));
    };
    return router.HandlePrefix(
        "/access/", [self = shared_from_this(), not_found](http::Request& r,
                                                           http::ResponseWriter& w) {
          self->Wrap(r.Method() + " /access/*", false, not_found)(r, w);
        });
  }

 private:
  // Journal, counter, fault switches and the admin check around one route.
  http::Handler Wrap(std::string counter, bool admin, RestFn fn) {
    return [this, self = shared_from_this(), counter = std::move(counter), admin,
            fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
      auto body = ReadBody(r);
      CallRecord record;
      record.time = NowText();
      record.surface = "rest";
      record.method = r.Method();
      record.target = r.Target();
      for (const auto& [name, values] : r.Headers()) {
        for (const auto& v : values) record.headers.emplace_back(name, v);
      }
      const std::string& bytes = body ? *body : std::string();
      record.body_length = bytes.size();
      record.body_sha256 = commons::crypto::primitives::Sha256Hex(bytes);
      if (common::JournalKeepsBody(bytes)) record.body = bytes;
      const uint64_t seq = sim_.Record(std::move(record), counter);

      Reply reply = Answer(r, body, admin, fn);
      sim_.SetOutcome(seq, reply.status);
      Send(w, reply);
    };
  }

  Reply Answer(http::Request& r, commons::Result<std::string>& body, bool admin, const RestFn& fn) {
    if (!body) {
      if (body.error().code() == commons::Code::kResourceExhausted) {
        return ErrorReply(413, "PAYLOAD_TOO_LARGE", body.error().message());
      }
      return ErrorReply(400, "BAD_REQUEST", body.error().message());
    }
    if (auto fault = sim_.rest_faults().Take(r.Method(), r.Path())) {
      if (fault->delay_ms > 0) (void)r.Ctx().SleepFor(std::chrono::milliseconds(fault->delay_ms));
      if (fault->status > 0) return FaultReply(fault->status, fault->body);
    }
    if (admin) {
      const std::string auth = r.HeaderValue("Authorization");
      constexpr std::string_view kBearer = "Bearer ";
      if (auth.rfind(kBearer, 0) != 0 || !sim_.tokens().AdminTokenLive(auth.substr(kBearer.size()))) {
        return Unauthorized();
      }
    }
    RestCall call{r, std::move(*body)};
    return fn(call);
  }

  Reply Ping(RestCall&) { return TextReply(200, "OK"); }

  Reply Join(RestCall& c) {
    std::string token = c.body;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.pop_back();
    }
    auto grant = sim_.tokens().Join(token, NowMillis());
    if (!grant) return ErrorReply(401, "UNAUTHORIZED", grant.error().message());
    std::fprintf(stderr, "platform-sim: service %s (node %s) joined\n", grant->service_id.c_str(),
                 grant->node_id.empty() ? "-" : grant->node_id.c_str());
    return JsonReply(200, Json{{"token", grant->admin_token}});
  }

  Reply TokenCertificate(RestCall&) { return TextReply(200, sim_.tokens().TokenCertificateBase64()); }

  Reply CaCertificate(RestCall&) { return TextReply(200, sim_.tokens().CaCertificateBase64()); }

  Reply SignCertificate(RestCall& c) {
    auto j = common::ParseObject(c.body);
    if (!j) return BadRequest(j.error().message());
    std::string public_key, subject;
    if (auto st = common::ReadString(*j, "public_key", &public_key); !st) {
      return BadRequest(st.error().message());
    }
    if (auto st = common::ReadString(*j, "subject_ip_or_dns", &subject); !st) {
      return BadRequest(st.error().message());
    }
    auto signed_cert = sim_.tokens().SignCertificate(public_key, subject);
    if (!signed_cert) {
      if (signed_cert.error().code() == commons::Code::kInvalidArgument) {
        return BadRequest(signed_cert.error().message());
      }
      return ErrorReply(500, "INTERNAL", signed_cert.error().message());
    }
    return JsonReply(200, Json{{"signed_certificate", *signed_cert}});
  }

  Reply SharedConfig(RestCall&) {
    Json j = Json::object();
    if (auto threshold = sim_.RevocableExpiry()) j["token_minimum_revocable_expiry"] = *threshold;
    return JsonReply(200, j);
  }

  Reply User(RestCall& c) {
    const std::string name = c.request.Param("name");
    auto user = sim_.directory().User(name);
    if (!user) return ErrorReply(404, "NOT_FOUND", commons::Sprintf("user %q not found", name));
    return JsonReply(200, *user);
  }

  Reply GroupsByNames(RestCall& c) {
    auto j = common::ParseObject(c.body);
    if (!j) return BadRequest(j.error().message());
    std::vector<std::string> names;
    if (auto st = common::ReadStrings(*j, "group_names", &names); !st) {
      return BadRequest(st.error().message());
    }
    return JsonReply(200, sim_.directory().Groups(names));
  }

  Reply Permissions(RestCall& c) {
    auto j = common::ParseObject(c.body);
    if (!j) return BadRequest(j.error().message());
    std::vector<std::string> users, groups;
    for (auto st : {common::ReadStrings(*j, "user_names", &users),
                    common::ReadStrings(*j, "group_names", &groups)}) {
      if (!st) return BadRequest(st.error().message());
    }
    return JsonReply(200, sim_.directory().Permissions(users, groups));
  }

  // A form with the token ("token_type_hint=access_token&token=<token>"): the token's "jti" is
  // revoked when it was issued here.
  Reply RevokeToken(RestCall& c) {
    auto form = http::ParseQuery(c.body);
    auto token = form.find("token");
    if (token == form.end() || token->second.empty() || token->second.front().empty()) {
      return BadRequest("no token in the form");
    }
    auto jws = common::ParseCompact(token->second.front());
    if (!jws) return BadRequest("token is malformed: " + jws.error().message());
    auto jti = jws->claims.find("jti");
    if (jti == jws->claims.end() || !jti->is_string() ||
        !sim_.tokens().Revoke(jti->get<std::string>())) {
      return ErrorReply(404, "NOT_FOUND", "no token with that id was issued");
    }
    return JsonReply(200, Json{{"code", "OK"}, {"message", "token revoked"}});
  }

  Reply ConnectionInfo(RestCall&) { return JsonReply(200, Json{{"grpc_info", options_.grpc_info}}); }

  Sim& sim_;
  AccessRestOptions options_;
};

}  // namespace

commons::Status AddAccessRoutes(::platform::http::Router& router, Sim& sim,
                                AccessRestOptions options) {
  // The routes hold the API, so it lives as long as they do.
  auto api = std::make_shared<AccessApi>(sim, std::move(options));
  return api->Register(router);
}

}  // namespace standins::platform
