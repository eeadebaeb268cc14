// The REST operations of the managed peer configuration (leader routes):
//   GET  "/tracker/peers/configuration"       the YAML of the "p2p" document
//   GET  "/tracker/peers/configuration/meta"  the YAML of the whole stored document
//   POST "/tracker/peers/configuration"       a new document, as the body or as the file of the
//                                             form field "peerConfig" of a multipart upload
// A body, or an uploaded file, is read up to 4 MiB; a longer one is refused (400), since a real
// document is a few kilobytes. The document is parsed strictly (unknown or repeated keys, wrong
// kinds: 400; JSON parses too); a refused document is 400, another failure to save it 500.
//
// Thread safety: keeps no mutable state; requests run concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/config/client_config.h"
#include "p2p/common/handler/internal_context.h"
#include "p2p/tracker/client/config/config_service.h"

namespace p2p::tracker::rest {

inline constexpr size_t kMaxPeersConfigBytes = 4 << 20;
inline constexpr std::string_view kPeerConfigFormField = "peerConfig";

// The document of a request body: the "p2p" document, or a whole stored document (as GET meta
// answers it) whose "config" is taken; each read strictly. The error is that of the first form.
commons::Result<p2p::common::config::P2p> ParsePeersConfig(std::string_view text);

class PeersConfigRoutes {
 public:
  // `uploadDir` holds the temporary files of uploads (the tracker's data folder).
  PeersConfigRoutes(commons::log::LoggerPtr logger,
                    p2p::tracker::client::config::ServicePtr clientConfigService,
                    std::string uploadDir);

  void GetPeersConfig(p2p::common::handler::InternalContext& c) const;
  void GetPeersConfigMeta(p2p::common::handler::InternalContext& c) const;
  void PostPeersConfig(p2p::common::handler::InternalContext& c) const;

 private:
  void savePeersConfig(p2p::common::handler::InternalContext& c) const;
  void uploadPeersConfig(p2p::common::handler::InternalContext& c) const;
  void parseAndSave(p2p::common::handler::InternalContext& c, std::string_view text) const;
  void writeErrorResponseIfNeeded(p2p::common::handler::InternalContext& c,
                                  const commons::Status& saved) const;

  commons::log::LoggerPtr logger_;
  p2p::tracker::client::config::ServicePtr clientConfigService_;
  std::string uploadDir_;
};

}  // namespace p2p::tracker::rest
