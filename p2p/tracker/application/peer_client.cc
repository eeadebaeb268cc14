#include "p2p/tracker/application/peer_client.h"

#include <utility>

#include "p2p/common/pieces/file_service.h"

namespace p2p::tracker::application {

std::unique_ptr<p2p::common::handler::ProviderResourceServer> InitPeerClientForTracker(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer,
    std::shared_ptr<p2p::common::pieces::PieceRetrieverConsumer> pieces,
    p2p::common::authentication::CommonAuthServicePtr auth) {
  p2p::common::config::CommonConfigSupplier supplier =
      [config = std::move(config)]() -> p2p::common::config::CommonConfigPtr { return config; };
  auto files = p2p::common::pieces::NewDefaultFileService(ctx, supplier, bearer, std::move(pieces));
  return p2p::common::handler::NewFileProviderResource(ctx, supplier, bearer, std::move(files),
                                                       std::move(auth));
}

}  // namespace p2p::tracker::application
