// What the transfer routes share: the service's context (transfers outlive the request that
// started them), the configuration read per request, the blob store and the transaction root.
//
//   auto svc = std::make_shared<const TransferService>(TransferService{ctx, config, store, txDir});
//   options.transfer = NewTransferHandlers(svc);
//   StartTxDirCleanup(svc);
//
// Thread safety: immutable once built; the members are safe to use from any number of requests.
#pragma once

#include <memory>
#include <string>

#include "commons/base/context.h"
#include "ferrant/config/app_config.h"
#include "ferrant/server/http_service.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::transfer {

struct TransferService {
  commons::Context ctx = commons::Context::Background();
  config::AppConfigPtr config;
  std::shared_ptr<store::BlobStore> blobStore;
  // <data>/tx, made by the start-up with mode 0700.
  std::string txDir;
};
using TransferServicePtr = std::shared_ptr<const TransferService>;

// The six transfer routes' handlers over one service.
server::TransferHandlers NewTransferHandlers(TransferServicePtr svc);

}  // namespace ferrant::transfer
