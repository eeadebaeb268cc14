#include <algorithm>
#include <optional>
#include <utility>

#include <boost/url.hpp>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "commons/utils/stringutil/stringutil.h"
#include "p2p/client/handler/proxy/proxy_utils/address.h"
#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"

namespace p2p::client::handler::proxy::reverse {
namespace {

namespace authentication = p2p::common::authentication;
using commons::http::header::Header;
using p2p::common::handler::InternalContext;

// A relayed body travels as one gRPC message; far more than any relay accepts is refused here
// before it fills the peer's memory.
constexpr size_t kMaxRelayedBody = size_t{256} << 20;

// Host and port of an authority, the port from the scheme when not given ("" when unknown).
struct Origin {
  std::string host;
  std::string port;
};

std::string Text(boost::core::string_view s) { return std::string(s.data(), s.size()); }

std::string DefaultPort(std::string_view scheme) {
  if (commons::stringutil::EqualFoldAscii(scheme, "http")) return "80";
  if (commons::stringutil::EqualFoldAscii(scheme, "https")) return "443";
  return "";
}

std::optional<Origin> OriginOf(const boost::urls::url_view& u) {
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  Origin o{commons::stringutil::ToLowerAscii(Text(u.encoded_host())), Text(u.port())};
  if (o.port.empty()) o.port = DefaultPort(Text(u.scheme()));
  return o;
}

std::optional<Origin> OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  return OriginOf(*parsed);
}

bool SameOrigin(const Origin& a, const std::optional<Origin>& b) {
  if (!b || a.host != b->host) return false;
  return a.port == b->port || a.port.empty() || b->port.empty();
}

// selfHttpAddress as a host: without "http://", then without "https://", up to any path.
std::string PeerHost(const config::ClientConfig& config) {
  const std::string address = config.GetSelfHttpAddress();
  std::string_view self = address;
  if (self.starts_with("http://")) self.remove_prefix(7);
  if (self.starts_with("https://")) self.remove_prefix(8);
  return std::string(self.substr(0, self.find('/')));
}

class ReverseProxyImpl final : public ReverseProxy {
 public:
  ReverseProxyImpl(commons::log::LoggerPtr logger, authentication::ClientPtr depoClient,
                   config::ServicePtr configService)
      : logger_(std::move(logger)),
        depoClient_(std::move(depoClient)),
        configService_(std::move(configService)) {}

  authentication::DepotryReply DoRequest(const commons::Context& ctx, std::string_view method,
                                         std::string body, Header& headers,
                                         std::string_view requestUri) override {
    headers.Set(kOverrideBaseUrlHeader, OverrideBaseUrl(*configService_->GetConfig()));
    auto reply = depoClient_->DoRequest(ctx, method, std::move(body), headers, requestUri);
    if (reply.error) return {.error = std::move(reply.error), .status = 500};
    return reply;
  }

  void ProxyRequest(InternalContext& c) override {
    const auto& request = c.Request();
    std::string uri = request.RawPath();
    if (!request.RawQuery().empty()) uri += "?" + request.RawQuery();
    ProxyRequestTo(c, uri);
  }

  void ProxyRequestTo(InternalContext& c, std::string_view requestUri) override {
    auto& request = c.Request();
    auto& w = c.ResponseWriter();
    auto body = commons::io::ReadAll(request.Body(), {.limit = kMaxRelayedBody});
    if (!body) {
      logger_->Errorfc(c, "Failed to read request body %+v", body.error());
      AnswerBareStatus(w, 500);
      return;
    }
    auto reply = DoRequest(c, request.Method(), std::move(*body), request.Headers(), requestUri);
    if (reply.error) {
      logger_->Errorfc(c, "Failed to request %+v", *reply.error);
      AnswerBareStatus(w, 500);
      return;
    }
    WriteResponse(c, w, reply.headers, reply.body, reply.status);
  }

  void WriteResponse(InternalContext& c, platform::http::ResponseWriter& w, const Header& headers,
                     std::string_view body, int32_t status) override {
    std::optional<std::string> location;
    if (std::string given = headers.Get("Location"); !given.empty()) {
      auto rewritten = RewriteLocation(given, *configService_->GetConfig());
      if (!rewritten) {
        logger_->Errorfc(c, "Unable to parse location %+v", rewritten.error());
        AnswerBareStatus(w, 500);
        return;
      }
      location = std::move(*rewritten);
    }
    w.SetStatus(status);
    Header& out = w.Headers();
    for (const auto& [name, values] : headers) {
      if (!values.empty()) out.Set(commons::http::header::CanonicalHeaderKey(name), values.front());
    }
    if (location) out.Set("Location", *location);
    if (auto written = w.Write(body); !written) {
      logger_->Errorfc(c, "Failed to write response body %+v", written.error());
    }
  }

 private:
  const commons::log::LoggerPtr logger_;
  const authentication::ClientPtr depoClient_;
  const config::ServicePtr configService_;
};

}  // namespace

ReverseProxyPtr NewReverseProxy(commons::log::LoggerPtr logger,
                                p2p::common::authentication::ClientPtr depoClient,
                                config::ServicePtr configService) {
  return std::make_shared<ReverseProxyImpl>(std::move(logger), std::move(depoClient),
                                            std::move(configService));
}

std::string FrontScheme(const config::ClientConfig& config) {
  return config.GetHttp() ? "http" : "https";
}

std::string OverrideBaseUrl(const config::ClientConfig& config) {
  const std::string self = config.GetSelfHttpAddress();
  // AppendHttp would name http:// for a front that speaks TLS.
  if (config.GetHttp() || self.starts_with("http")) return proxy_utils::AppendHttp(self);
  return "https://" + self;
}

commons::Result<std::string> RewriteLocation(std::string_view location,
                                             const config::ClientConfig& config) {
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "parse %q: %s", location,
                                               parsed.error().message()));
  }
  if (auto origin = OriginOf(*parsed)) {
    // Storage and content hosts other than Depotry are no business of the peer's.
    if (!SameOrigin(*origin, OriginOf(config.GetDepotryUrl())) &&
        !SameOrigin(*origin, OriginOf(OverrideBaseUrl(config)))) {
      return std::string(location);
    }
  }
  try {
    boost::urls::url u(*parsed);
    if (const std::string path = Text(u.encoded_path()); !path.empty() && path[0] != '/') {
      u.set_encoded_path("/" + path);
    }
    u.set_encoded_authority(PeerHost(config));
    if (u.has_scheme()) u.set_scheme(FrontScheme(config));
    return Text(u.buffer());
  } catch (const std::exception& e) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "move %q to the peer's host %q: %s", location,
                                               PeerHost(config), e.what()));
  }
}

void AnswerBareStatus(platform::http::ResponseWriter& w, int status) {
  if (w.HeaderCommitted()) return;
  w.SetStatus(status);
  (void)w.Write("");
}

}  // namespace p2p::client::handler::proxy::reverse
