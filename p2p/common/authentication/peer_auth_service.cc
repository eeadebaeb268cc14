#include "p2p/common/authentication/peer_auth_service.h"

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::authentication {
namespace {

using Json = nlohmann::ordered_json;
// Depotry's tokens live an hour.
constexpr int kExpiresIn = 3600;

class PeerAuthServiceImpl final : public PeerAuthService {
 public:
  PeerAuthServiceImpl(CommonAuthServicePtr checks, ClientPtr client, commons::log::LoggerPtr logger,
                  config::CommonConfigPtr config)
      : checks_(std::move(checks)),
        client_(std::move(client)),
        logger_(std::move(logger)),
        config_(std::move(config)) {}

  commons::Status AssertDownloadPathMatchToken(const commons::Context& ctx,
                                               std::string_view path) override {
    return checks_->AssertDownloadPathMatchToken(ctx, path);
  }
  commons::Status AssertPeerSystemToken(const commons::Context& ctx,
                                        std::string_view peerAddress) override {
    return checks_->AssertPeerSystemToken(ctx, peerAddress);
  }

  commons::Result<PathToken> GenerateTokenForBlob(const commons::Context& ctx,
                                                  std::string_view repoKey,
                                                  std::string_view fileName,
                                                  std::string_view authorization) override {
    Json body;
    body["repoKey"] = repoKey;
    body["filename"] = fileName;
    body["expiresIn"] = kExpiresIn;
    return Request(ctx, "/api/security/token/filename", body, authorization);
  }

  commons::Result<PathToken> GenerateTokenForFilePath(const commons::Context& ctx,
                                                      std::string_view path,
                                                      std::string_view authorization) override {
    Json body;
    body["path"] = path;
    body["expiresIn"] = kExpiresIn;
    return Request(ctx, "/api/security/token/path", body, authorization);
  }

 private:
  commons::Result<PathToken> Request(const commons::Context& ctx, std::string_view api,
                                     const Json& body, std::string_view authorization) {
    std::string text;
    try {
      text = body.dump();
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
      return commons::Unexpected(commons::Errorf("%s", e.what()));
    }
    commons::http::header::Header headers;
    headers.Set("Authorization", std::string(authorization));
    headers.Set("Content-Type", "application/json");
    const std::string target = authentication::Join(config_->GetDepotryUrlExtension(), api);
    DepotryReply reply = client_->DoRequest(ctx, "POST", std::move(text), headers, target);
    if (reply.error) return commons::Unexpected(*reply.error);
    switch (reply.status) {
      case 404:
        return Refused(errors::NotFoundError, "token creation failed: NotFound");
      case 401:
        return Refused(errors::UnauthorizedError, "token creation failed: UnAuthorized");
      case 400:
        return Refused(errors::BadRequestError, "token creation failed: BadRequest");
      default:
        break;
    }
    if (reply.status >= 400) {
      return commons::Unexpected(errors::InternalServerError(
          commons::Errorf("unmapped http error %d", reply.status)));
    }
    return Decode(reply.body);
  }

  static commons::Result<PathToken> Refused(commons::Error (*kind)(const commons::Error&),
                                            const char* text) {
    return commons::Unexpected(kind(commons::Errorf("%s", text)));
  }

  static commons::Result<PathToken> Decode(const std::string& body) {
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      return commons::Unexpected(commons::Errorf("invalid token reply: not JSON"));
    }
    if (!j.is_object()) {
      return commons::Unexpected(commons::Errorf("invalid token reply: not a JSON object"));
    }
    PathToken out;
    for (auto [name, field] : {std::pair{"token", &out.token}, std::pair{"path", &out.path}}) {
      auto it = j.find(name);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return commons::Unexpected(commons::Errorf("invalid token reply: %q is not a text", name));
      }
      *field = it->get<std::string>();
    }
    return out;
  }

  CommonAuthServicePtr checks_;
  ClientPtr client_;
  commons::log::LoggerPtr logger_;
  config::CommonConfigPtr config_;
};

}  // namespace

PeerAuthServicePtr NewPeerAuthService(config::CommonConfigPtr config, const LoggerBearer& bearer,
                                      TokenVerifierPtr tokenService, ClientPtr client) {
  auto logger = bearer.GetLogger("peer_auth_client");
  auto checks = std::make_shared<AuthService>(std::move(tokenService),
                                              bearer.GetLogger("auth_client"));
  return std::make_shared<PeerAuthServiceImpl>(std::move(checks), std::move(client), std::move(logger),
                                           std::move(config));
}

}  // namespace p2p::common::authentication
