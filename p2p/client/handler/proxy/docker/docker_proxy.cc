#include "p2p/client/handler/proxy/docker/docker_proxy.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "p2p/client/handler/proxy/docker/authn/cache.h"
#include "p2p/client/handler/proxy/docker/authz/cache.h"
#include "p2p/client/handler/proxy/docker/manifest/cache.h"
#include "p2p/client/handler/proxy/translate/translator.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"
#include "platform/http/request.h"

namespace p2p::client::handler::proxy::docker {
namespace {

using commons::http::header::Header;
using p2p::common::authentication::DepotryReply;
using p2p::common::authentication::PathToken;
using p2p::common::handler::InternalContext;

constexpr std::string_view kDepotryDockerPrefix = "/depotry/api/docker/";

// Depotry's manifest in peer-to-peer form.
struct P2PManifest {
  std::string ManifestV2;
  std::string Token;
  std::string ValidFor;
};

// Member names are matched without regard to case; an exact match wins over a folded one.
commons::Result<P2PManifest> DecodeP2PManifest(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return commons::Unexpected(commons::Errorf("invalid JSON"));
  P2PManifest out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return commons::Unexpected(commons::Errorf("cannot unmarshal %s into P2PManifest",
                                               std::string(doc.type_name())));
  }
  struct Member {
    std::string_view name;
    std::string* field;
    bool exact = false;
  } members[] = {{"ManifestV2", &out.ManifestV2}, {"Token", &out.Token}, {"ValidFor", &out.ValidFor}};
  for (const auto& [key, value] : doc.items()) {
    for (Member& m : members) {
      const bool exact = key == m.name;
      const bool folded = key.size() == m.name.size() &&
                          std::equal(key.begin(), key.end(), m.name.begin(), [](char a, char b) {
                            return std::tolower(static_cast<unsigned char>(a)) ==
                                   std::tolower(static_cast<unsigned char>(b));
                          });
      if (!folded || (m.exact && !exact)) continue;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return commons::Unexpected(commons::Errorf("cannot unmarshal %s into P2PManifest.%s",
                                                   std::string(value.type_name()), m.name));
      }
      *m.field = value.get<std::string>();
      m.exact = m.exact || exact;
    }
  }
  return out;
}

// Blob name and repository key of a blob request's target.
struct BlobRef {
  std::string name;
  std::string repoKey;
};

BlobRef BlobRefOf(std::string_view target) {
  BlobRef ref;
  size_t slash = target.rfind('/');
  ref.name = p2p::common::sanitize_wrapper::Path(
      slash == std::string_view::npos ? target : target.substr(slash + 1));
  if (size_t at = ref.name.find("sha256:"); at != std::string::npos) {
    ref.name.replace(at, 7, "sha256__");
  }
  std::string_view rest = target;
  if (rest.substr(0, kDepotryDockerPrefix.size()) == kDepotryDockerPrefix) {
    rest.remove_prefix(kDepotryDockerPrefix.size());
  } else if (rest.substr(0, 4) == "/v2/") {
    rest.remove_prefix(4);
  }
  ref.repoKey = std::string(rest.substr(0, rest.find('/')));
  return ref;
}

class DockerHandler final : public DockerProxy {
 public:
  DockerHandler(p2p::client::config::ServicePtr configService, commons::log::LoggerPtr logger,
                p2p::common::authentication::PeerAuthServicePtr authClient,
                ReverseProxyPortPtr reverseProxy, p2p::client::key::ServicePtr keyService,
                p2p::client::peer::download::send::ServicePtr downloadSendService,
                boost::urls::url depotryUrl, translate::DockerTranslatorPtr translator,
                authz::CachePtr authzCache, manifest::CachePtr manifestCache,
                authn::CachePtr authnCache, p2p::client::service::docker::ServicePtr dockerService)
      : configService(std::move(configService)),
        logger(std::move(logger)),
        authClient(std::move(authClient)),
        reverseProxy(std::move(reverseProxy)),
        keyService(std::move(keyService)),
        downloadSendService(std::move(downloadSendService)),
        depotryUrl(std::move(depotryUrl)),
        translator(std::move(translator)),
        authzCache(std::move(authzCache)),
        manifestCache(std::move(manifestCache)),
        authnCache(std::move(authnCache)),
        dockerService(std::move(dockerService)) {}

  void Proxy(InternalContext& ctx) override {
    platform::http::Request& req = ctx.Request();
    const std::string cameAs = req.Target();
    std::string text = configService->GetConfig()->GetHttp() ? "http://" : "https://";
    text += req.HeaderValue("Host");
    text += req.RawPath();
    if (!req.RawQuery().empty()) text += "?" + req.RawQuery();
    auto asCame = boost::urls::parse_uri_reference(text);
    commons::Result<boost::urls::url> translated =
        asCame ? translator->Translate(ctx, *asCame)
               : commons::Result<boost::urls::url>(commons::Unexpected(
                     commons::Errorf("parse %q: %s", text, asCame.error().message())));
    if (!translated) {
      logger->Errorfc(ctx, "Error rewriting url %+v", translated.error());
      p2p::common::errors::MountResponseStatus(ctx, commons::Status(commons::Unexpected(
                                                        translated.error())));
      return;
    }
    boost::urls::url& url = *translated;
    url.set_scheme(depotryUrl.scheme());
    url.set_encoded_host(depotryUrl.encoded_host());
    if (depotryUrl.has_port()) {
      url.set_port(depotryUrl.port());
    } else {
      url.remove_port();
    }
    const std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    const std::string query(url.encoded_query());
    logger->Tracefc(ctx, "Rewrite request from %v, to %v", cameAs, std::string(url.buffer()));

    const std::string& method = req.Method();
    if (method == "GET" && re2::RE2::PartialMatch(target, BlobExpr())) {
      commons::Status got = GetBlob(ctx, target);
      if (got) {
        ctx.Status(200);
        return;
      }
      logger->Warningfc(ctx, "Get blob request failed for %v: %v", target, got.error());
      if (!got.error().Is(p2p::common::errors::kNotFoundError)) {
        p2p::common::errors::MountResponseStatus(ctx, got);
        return;
      }
    } else if (method == "GET" && re2::RE2::PartialMatch(target, ManifestExpr())) {
      ManifestGet(ctx, target);
      return;
    } else if ((method == "HEAD" && re2::RE2::PartialMatch(target, ManifestExpr())) ||
               (method == "GET" && re2::RE2::PartialMatch(target, BaseOrTokenExpr()))) {
      std::string body;
      if (auto read = commons::io::ReadAll(req.Body()); read) body = std::move(*read);
      else return FailReadingBody(ctx, read.error());
      authn::Response answer = CachedExchange(ctx, target, method, req.Headers(), std::move(body));
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), answer.Headers, answer.Body,
                                  answer.Status);
      return;
    }
    reverseProxy->ProxyRequest(ctx, query.empty() ? target : target + "?" + query);
  }

  void ReleaseBundleLatest(InternalContext& ctx) override {
    authn::Response answer = CachedExchange(ctx, "/v2/token", "GET", ctx.Request().Headers(), "");
    if (answer.Status != 200) {
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), answer.Headers, answer.Body,
                                  answer.Status);
      return;
    }
    const std::string param = ctx.Param("image");
    auto image = platform::http::PathUnescape(param);
    if (!image) {
      logger->Errorfc(ctx, "Failed to parse name %s: %+v", param, image.error());
      ctx.AbortWithStatus(400);
      return;
    }
    std::string tag = dockerService->ReleaseBundleLatest(*image);
    logger->Debugfc(ctx, "Latest version for %s is %s", *image, tag);
    ctx.JSON(200, nlohmann::json{{"tag", tag}});
  }

 private:
  static const re2::RE2& BlobExpr() {
    static const re2::RE2 re(".*/v2/.*/blobs/sha256:.*");
    return re;
  }
  static const re2::RE2& ManifestExpr() {
    static const re2::RE2 re(".*/v2/.*/manifests/.*");
    return re;
  }
  static const re2::RE2& BaseOrTokenExpr() {
    static const re2::RE2 re(".*/v2/($|token$)");
    return re;
  }

  void FailReadingBody(InternalContext& ctx, const commons::Error& err) {
    logger->Errorfc(ctx, "Failed to read body %+v", err);
    reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), Header(), "", 500);
  }

  commons::Status GetBlob(InternalContext& ctx, const std::string& target) {
    const BlobRef ref = BlobRefOf(target);
    const std::string authorization = ctx.Request().HeaderValue("Authorization");
    std::optional<PathToken> token = authzCache->Get(ctx, authorization + ref.name);
    if (!token) {
      auto generated = authClient->GenerateTokenForBlob(ctx, ref.repoKey, ref.name, authorization);
      if (!generated) {
        logger->Debugfc(ctx, "Error when generating token for repoKey: %s and and blob: %s ",
                        ref.repoKey, ref.name);
        return commons::Unexpected(generated.error());
      }
      token = std::move(*generated);
    }
    commons::Context download = access_client::traceid_appender::AppendToOutgoingContext(
        ctx, p2p::common::protocols::kUserAuthKey, token->token);
    download = keyService->AttachTokenToContext(download);
    download = p2p::common::packagetype::NewContext(download, p2p::common::packagetype::kDocker);
    platform::http::ResponseWriter& writer = ctx.ResponseWriter();
    return downloadSendService->DownloadFromPeersAndSendToClient(
        download, ctx.Request().RemoteAddr(), token->path, "",
        [&writer](const p2p::client::peer::download::clients::PieceData& data, int64_t fileSize) {
          if (fileSize > 0) writer.Headers().Set("Content-Length", std::to_string(fileSize));
          return writer.WriteChunk(data.view());
        },
        true);
  }

  void ManifestGet(InternalContext& ctx, const std::string& target) {
    platform::http::Request& req = ctx.Request();
    const manifest::CacheKey key{req.HeaderValue("Authorization"), target};
    if (auto cached = manifestCache->Get(ctx, key)) {
      logger->Infofc(ctx, "Got manifest reqponse from cache for %s", target);
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), cached->Headers, cached->Content, 200);
      return;
    }
    logger->Infofc(ctx, "Got manifest response for %s wasn't found in cache", target);
    auto body = commons::io::ReadAll(req.Body());
    if (!body) return FailReadingBody(ctx, body.error());
    // The answer is decoded here, so it must come uncompressed whatever the client accepts.
    Header headers = req.Headers();
    headers.Del("Accept-Encoding");
    DepotryReply reply =
        reverseProxy->DoRequest(ctx, req.Method(), std::move(*body), headers, target + "/p2p");
    if (reply.error) {
      logger->Errorfc(ctx, "Failed to proxy request %+v", *reply.error);
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), Header(), "", 500);
      return;
    }
    if (reply.status != 200) {
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), reply.headers, reply.body,
                                  reply.status);
      return;
    }
    reply.headers.Del("Content-Length");
    // The bytes answered are the decoded manifest, never an encoding of the relayed JSON.
    reply.headers.Del("Content-Encoding");
    auto decoded = DecodeP2PManifest(reply.body);
    if (!decoded) {
      logger->Errorfc(ctx, "Failed unmarshal manifest response %+v", decoded.error());
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), Header(), "", 500);
      return;
    }
    auto manifestBytes = commons::crypto::primitives::Base64StdDecode(decoded->ManifestV2);
    if (!manifestBytes) {
      logger->Errorfc(ctx, "Failed to decode manifest %+v", manifestBytes.error());
      reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), Header(), "", 500);
      return;
    }
    logger->Infofc(ctx, "Adding to authz and manifast cache for %s", target);
    authzCache->Populate(ctx, key.Authorization, decoded->ValidFor, decoded->Token);
    manifestCache->Add(ctx, key, manifest::Data{*manifestBytes, reply.headers, {}});
    reverseProxy->WriteResponse(ctx, ctx.ResponseWriter(), reply.headers, *manifestBytes, 200);
  }

  // Answers of the authentication cache, or relayed without the query; 200 and 401 are kept.
  authn::Response CachedExchange(InternalContext& ctx, const std::string& uri,
                                 const std::string& method, const Header& requestHeaders,
                                 std::string body) {
    const authn::Key key{requestHeaders.Get("Authorization"), uri};
    if (auto cached = authnCache->Get(ctx, key)) {
      logger->Infofc(ctx, "Found entry in request cache for %s with code %d", uri, cached->Status);
      return std::move(*cached);
    }
    Header headers = requestHeaders;
    DepotryReply reply = reverseProxy->DoRequest(ctx, method, std::move(body), headers, uri);
    authn::Response answer;
    if (reply.error) {
      answer.Status = 500;
      return answer;
    }
    answer.Status = reply.status;
    answer.Body = std::move(reply.body);
    answer.Headers = std::move(reply.headers);
    if (answer.Status == 200 || answer.Status == 401) authnCache->Add(ctx, key, answer);
    return answer;
  }

  const p2p::client::config::ServicePtr configService;
  const commons::log::LoggerPtr logger;
  const p2p::common::authentication::PeerAuthServicePtr authClient;
  const ReverseProxyPortPtr reverseProxy;
  const p2p::client::key::ServicePtr keyService;
  const p2p::client::peer::download::send::ServicePtr downloadSendService;
  const boost::urls::url depotryUrl;
  const translate::DockerTranslatorPtr translator;
  const authz::CachePtr authzCache;
  const manifest::CachePtr manifestCache;
  const authn::CachePtr authnCache;
  const p2p::client::service::docker::ServicePtr dockerService;
};

}  // namespace

DockerProxyPtr NewDockerHandler(const commons::Context& ctx,
                                p2p::client::config::ServicePtr configService,
                                commons::log::LoggerPtr logger,
                                p2p::client::peer::download::send::ServicePtr downloadSendService,
                                p2p::common::authentication::PeerAuthServicePtr authClient,
                                ReverseProxyPortPtr reverseProxy,
                                p2p::client::key::ServicePtr keyService,
                                p2p::client::service::docker::ServicePtr dockerService) {
  const std::string configured = configService->GetConfig()->GetDepotryUrl();
  auto parsed = boost::urls::parse_uri_reference(configured);
  if (!parsed) {
    logger->Panicfc(ctx, "Failed to init docker proxy %+v",
                    commons::Errorf("parse %q: %s", configured, parsed.error().message()));
    return nullptr;
  }
  auto translator = translate::NewDockerTranslator(ctx, logger, configService);
  auto authzCache = authz::NewCache(logger, configService);
  auto manifestCache = manifest::NewCache(logger, configService);
  auto authnCache = authn::NewCache(logger, configService);
  return std::make_shared<DockerHandler>(
      configService, logger, std::move(authClient), std::move(reverseProxy), std::move(keyService),
      std::move(downloadSendService), boost::urls::url(*parsed), std::move(translator),
      std::move(authzCache), std::move(manifestCache), std::move(authnCache),
      std::move(dockerService));
}

}  // namespace p2p::client::handler::proxy::docker
