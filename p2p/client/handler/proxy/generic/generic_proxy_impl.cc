#include <string>
#include <utility>

#include <boost/url.hpp>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/format.h"
#include "p2p/client/handler/proxy/generic/generic_proxy.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::handler::proxy::generic {
namespace {

namespace authentication = p2p::common::authentication;
namespace errors = p2p::common::errors;
using p2p::common::handler::InternalContext;

// A sanitised name keeps "\" and ":", which a URL path must not carry bare.
std::string EscapedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '~' || ch == '/';
    if (plain) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

class GenericProxyImpl final : public GenericProxy {
 public:
  GenericProxyImpl(config::ServicePtr configService,
                   peer::download::send::ServicePtr downloadSendService,
                   authentication::PeerAuthServicePtr authClient, commons::log::LoggerPtr logger,
                   reverse::ReverseProxyPtr reverseProxy, key::ServicePtr keyService)
      : configService_(std::move(configService)),
        downloadSendService_(std::move(downloadSendService)),
        authClient_(std::move(authClient)),
        logger_(std::move(logger)),
        reverseProxy_(std::move(reverseProxy)),
        keyService_(std::move(keyService)) {}

  void Serve(InternalContext& c) override {
    const std::string filePath = FilePath(c.Param("filename"));
    if (c.Request().Method() == "GET") return download(c, filePath);
    passThroughOrAnswer(c, filePath);
  }

 private:
  void download(InternalContext& c, const std::string& filePath) {
    logger_->Debugfc(c, "Processing a download for %s", filePath);
    const std::string authorization = c.Request().HeaderValue("Authorization");
    auto token = authClient_->GenerateTokenForFilePath(c, filePath, authorization);
    if (!token) {
      logger_->Debugfc(c, "error generating blob token %+v", token.error());
      if (errors::Code(token.error()) == 404) return passThroughOrAnswer(c, filePath);
      return reverse::AnswerBareStatus(c.ResponseWriter(), errors::Code(token.error()));
    }
    if (p2p::common::sanitize_wrapper::Path(token->path) != token->path) {
      logger_->Debugfc(c, "Passing %s through: the peers cannot serve its path %q", filePath,
                       token->path);
      return passThroughOrAnswer(c, filePath);
    }

    commons::Context ctx = access_client::traceid_appender::AppendToOutgoingContext(
        c, authentication::kUserAuthKey, token->token);
    ctx = keyService_->AttachTokenToContext(ctx);
    ctx = p2p::common::packagetype::NewContext(ctx, p2p::common::packagetype::kGeneric);

    platform::http::ResponseWriter& w = c.ResponseWriter();
    // Runs on the service's sink task while this task waits, so nothing else touches the reply.
    peer::download::send::SendContentFunc send =
        [&w](const peer::download::clients::PieceData& data, int64_t fileSize) -> commons::Status {
      if (data.view().empty()) return {};
      if (fileSize > 0 && !w.HeaderCommitted()) {
        w.Headers().Set("Content-Length", std::to_string(fileSize));
      }
      return w.WriteChunk(data.view());
    };
    commons::Status outcome = downloadSendService_->DownloadFromPeersAndSendToClient(
        ctx, c.Request().RemoteAddr(), token->path, "", std::move(send),
        /*reportTraffic=*/true);
    if (!outcome && !w.HeaderCommitted()) w.Headers().Del("Content-Length");
    reverse::AnswerBareStatus(w, errors::ResponseStatus(outcome));
  }

  void passThroughOrAnswer(InternalContext& c, const std::string& filePath) {
    if (auto passed = passThrough(c, filePath); !passed) {
      logger_->Errorfc(c, "error when proxy generic request %+v", passed.error());
      reverse::AnswerBareStatus(c.ResponseWriter(), 500);
    }
  }

  commons::Status passThrough(InternalContext& c, const std::string& filePath) {
    const std::string joined =
        authentication::Join(configService_->GetConfig()->GetDepotryUrl(), EscapedPath(filePath));
    auto parsed = boost::urls::parse_uri_reference(joined);
    if (!parsed) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "failed parsing proxy target: %s: %s", joined,
                                                 parsed.error().message()));
    }
    std::string target(parsed->encoded_path().data(), parsed->encoded_path().size());
    if (!target.starts_with('/')) target.insert(0, "/");
    reverseProxy_->ProxyRequestTo(c, target);
    return {};
  }

  const config::ServicePtr configService_;
  const peer::download::send::ServicePtr downloadSendService_;
  const authentication::PeerAuthServicePtr authClient_;
  const commons::log::LoggerPtr logger_;
  const reverse::ReverseProxyPtr reverseProxy_;
  const key::ServicePtr keyService_;
};

}  // namespace

GenericProxyPtr NewGenericProxy(config::ServicePtr configService,
                                peer::download::send::ServicePtr downloadSendService,
                                p2p::common::authentication::PeerAuthServicePtr authClient,
                                commons::log::LoggerPtr logger,
                                reverse::ReverseProxyPtr reverseProxy, key::ServicePtr keyService) {
  return std::make_shared<GenericProxyImpl>(std::move(configService),
                                            std::move(downloadSendService), std::move(authClient),
                                            std::move(logger), std::move(reverseProxy),
                                            std::move(keyService));
}

p2p::common::handler::InternalHandler GenericProxyHandler(GenericProxyPtr proxy) {
  return [proxy = std::move(proxy)](InternalContext& c) { proxy->Serve(c); };
}

std::string FilePath(std::string_view filenameParam) {
  std::string path = p2p::common::sanitize_wrapper::Path(filenameParam);
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

}  // namespace p2p::client::handler::proxy::generic
