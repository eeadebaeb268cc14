// The features that are not part of this build yet: each step leaves its parts empty.
#include "p2p/client/application/features.h"

#include "p2p/client/application/application.h"

namespace p2p::client::application {

NetworkInspectParts WireNetworkInspect(const commons::Context&, const p2p::common::LoggerBearerPtr&,
                                       const InitAppBundle&) {
  return {};
}

ReleaseBundleParts WireReleaseBundles(const commons::Context&, const p2p::common::LoggerBearerPtr&,
                                      const InitAppBundle&) {
  return {};
}

DockerParts WireDocker(const commons::Context&, const p2p::common::LoggerBearerPtr&,
                       const InitAppBundle&) {
  return {};
}

p2p::common::handler::InternalHandler WireDownloadProxy(const commons::Context&,
                                                        const p2p::common::LoggerBearerPtr&,
                                                        const InitAppBundle&) {
  return nullptr;
}

ConnectHandler WireForwardProxy(const commons::Context&, const p2p::common::LoggerBearerPtr&,
                                const InitAppBundle&) {
  return nullptr;
}

LeanTrackerParts InitLeanTracker(const commons::Context&, const p2p::common::LoggerBearerPtr&,
                                 const InitAppBundle&, PeerGrpcServer&, commons::log::Logger&) {
  return {};
}

}  // namespace p2p::client::application
