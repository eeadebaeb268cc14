// The release-bundle service over a plain token function, so that it builds without the key
// service's gRPC headers (the ThreadSanitizer tests use it this way).
#pragma once

#include <functional>

#include "p2p/client/release_bundle/service.h"

namespace p2p::client::release_bundle {

// The context with the peer's system token added to its outgoing metadata.
using SystemTokenAttacher = std::function<commons::Context(const commons::Context&)>;

ServicePtr NewServiceWithTokenAttacher(
    const common::LoggerBearer& bearer, peer::download::send::ServicePtr downloadSendService,
    storage::file::BitfieldStorageServicePtr storageService, SystemTokenAttacher attachSystemToken,
    config::ServicePtr configService,
    std::shared_ptr<common::bundles::ReleaseBundleMap> releaseBundlesMap, Options options = {});

}  // namespace p2p::client::release_bundle
