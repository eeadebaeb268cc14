#include "p2p/tracker/rest/peers_config_routes.h"

#include <utility>

#include "commons/io/reader.h"
#include "commons/utils/stringutil/stringutil.h"
#include "p2p/common/config/confutil.h"
#include "p2p/tracker/rest/multipart_form.h"
#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {
namespace {

namespace cc = p2p::common::config;
using p2p::common::handler::InternalContext;

void WriteYaml(InternalContext& c, const std::string& yaml) {
  auto& w = c.ResponseWriter();
  w.Headers().Set("Content-Type", std::string(kYamlContentType));
  w.SetStatus(200);
  (void)w.Write(yaml);
}

}  // namespace

commons::Result<cc::P2p> ParsePeersConfig(std::string_view text) {
  cc::P2p document;
  auto asP2p = cc::ValidateYamlText(text, &document, cc::P2pBinding());
  if (asP2p) return document;
  cc::ClientConfigMetaImpl whole;
  if (cc::ValidateYamlText(text, &whole, cc::ClientConfigMetaImplBinding())) return whole.Config;
  return commons::Unexpected(std::move(asP2p).error());
}

PeersConfigRoutes::PeersConfigRoutes(commons::log::LoggerPtr logger,
                                     p2p::tracker::client::config::ServicePtr clientConfigService,
                                     std::string uploadDir)
    : logger_(std::move(logger)),
      clientConfigService_(std::move(clientConfigService)),
      uploadDir_(std::move(uploadDir)) {}

void PeersConfigRoutes::GetPeersConfig(InternalContext& c) const {
  auto snapshot = clientConfigService_->GetSnapshot();
  if (!snapshot) {
    logger_->Errorfc(c, "Failed to get peer config: %v", snapshot.error());
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), snapshot.error(), 500);
    return;
  }
  WriteYaml(c, (*snapshot)->ConfigBytes);
}

void PeersConfigRoutes::GetPeersConfigMeta(InternalContext& c) const {
  auto snapshot = clientConfigService_->GetSnapshot();
  if (!snapshot) {
    logger_->Errorfc(c, "Failed to get peer config: %v", snapshot.error());
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), snapshot.error(), 500);
    return;
  }
  auto yaml = cc::ToYaml(*(*snapshot)->ConfigMeta);
  if (!yaml) {
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), yaml.error(), 500);
    return;
  }
  WriteYaml(c, *yaml);
}

void PeersConfigRoutes::PostPeersConfig(InternalContext& c) const {
  const std::string contentType =
      commons::stringutil::ToLowerAscii(c.Request().HeaderValue("Content-Type"));
  if (contentType.find("multipart/form") != std::string::npos) {
    uploadPeersConfig(c);
  } else {
    savePeersConfig(c);
  }
}

void PeersConfigRoutes::savePeersConfig(InternalContext& c) const {
  auto body = commons::io::ReadAll(c.Request().Body(), {.limit = kMaxPeersConfigBytes});
  if (!body) {
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), body.error(), 400);
    return;
  }
  parseAndSave(c, *body);
}

void PeersConfigRoutes::uploadPeersConfig(InternalContext& c) const {
  auto& r = c.Request();
  auto file = ReadFormFile(r.Body(), r.HeaderValue("Content-Type"), kPeerConfigFormField,
                           uploadDir_, {.maxMemory = kMaxPeersConfigBytes});
  if (!file) {
    WriteErrorResponse(*logger_, r, c.ResponseWriter(), file.error(), 400);
    return;
  }
  if (!*file) {
    WriteErrorResponse(*logger_, r, c.ResponseWriter(),
                       commons::Error(commons::kinds::kInvalidArgument,
                                      "no file was found for key peerConfig in request"),
                       400);
    return;
  }
  auto text = (*file)->ReadAll();
  if (!text) {
    WriteErrorResponse(*logger_, r, c.ResponseWriter(), text.error(), 500);
    return;
  }
  parseAndSave(c, *text);
}

void PeersConfigRoutes::parseAndSave(InternalContext& c, std::string_view text) const {
  auto document = ParsePeersConfig(text);
  if (!document) {
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), document.error(), 400);
    return;
  }
  writeErrorResponseIfNeeded(c, clientConfigService_->Save(c, *document));
}

void PeersConfigRoutes::writeErrorResponseIfNeeded(InternalContext& c,
                                                   const commons::Status& saved) const {
  if (saved) return;
  const int status = saved.error().Is(cc::kValidationError) ? 400 : 500;
  WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), saved.error(), status);
}

}  // namespace p2p::tracker::rest
