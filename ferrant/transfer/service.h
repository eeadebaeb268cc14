// What the transfer routes share: the service's context (transfers outlive the request that
// started them), the configuration read per request, the blob store, the transaction root, the
// per-transaction locks and the memory of the transactions whose blob was stored.
//
//   auto svc = std::make_shared<const TransferService>(TransferService{ctx, config, store, txDir});
//   options.transfer = NewTransferHandlers(svc);
//   StartTxDirCleanup(svc);
//
// Thread safety: the members are set once when the service is built; what they point to is safe
// to use from any number of requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "ferrant/config/app_config.h"
#include "ferrant/server/http_service.h"
#include "ferrant/store/blob_store.h"
#include "ferrant/transfer/receiving/tx_lock.h"
#include "tarvoskit/lru/lru.h"

namespace ferrant::transfer {

// A blob that a finish call stored: a resumed call that lost the reply answers from it.
struct StoredTx {
  std::string checksum;
  std::string path;
};
// Transaction id to what its finish call stored, for a while after.
using StoredTxs = tarvoskit::lru::Cache<std::string, StoredTx>;
inline constexpr commons::Duration kStoredTxLifetime = std::chrono::minutes(15);
inline constexpr size_t kStoredTxLimit = 10'000;

// Empty, with kStoredTxLifetime and kStoredTxLimit; `now` replaces the clock in tests.
std::shared_ptr<StoredTxs> NewStoredTxs(tarvoskit::lru::NowFunc now = nullptr);

struct TransferService {
  commons::Context ctx = commons::Context::Background();
  config::AppConfigPtr config;
  std::shared_ptr<store::BlobStore> blobStore;
  // <data>/tx, made by the start-up with mode 0700.
  std::string txDir;
  // Bulk uploads hold a transaction shared; the finish call and the clean-up exclusively.
  std::shared_ptr<TxLocks> txLocks = std::make_shared<TxLocks>();
  std::shared_ptr<StoredTxs> storedTxs = NewStoredTxs();
};
using TransferServicePtr = std::shared_ptr<const TransferService>;

// The six transfer routes' handlers over one service.
server::TransferHandlers NewTransferHandlers(TransferServicePtr svc);

}  // namespace ferrant::transfer
