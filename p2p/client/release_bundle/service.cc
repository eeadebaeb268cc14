#include "p2p/client/release_bundle/service.h"

#include "p2p/client/release_bundle/service_impl.h"
#include "p2p/client/service/key/key_service.h"

namespace p2p::client::release_bundle {

ServicePtr NewService(const common::LoggerBearer& bearer,
                      peer::download::send::ServicePtr downloadSendService,
                      storage::file::BitfieldStorageServicePtr storageService,
                      std::shared_ptr<const key::Service> keyService,
                      config::ServicePtr configService,
                      std::shared_ptr<common::bundles::ReleaseBundleMap> releaseBundlesMap,
                      Options options) {
  SystemTokenAttacher attach = [keyService = std::move(keyService)](const commons::Context& ctx) {
    return keyService->AttachTokenToContext(ctx);
  };
  return NewServiceWithTokenAttacher(bearer, std::move(downloadSendService),
                                     std::move(storageService), std::move(attach),
                                     std::move(configService), std::move(releaseBundlesMap),
                                     options);
}

}  // namespace p2p::client::release_bundle
