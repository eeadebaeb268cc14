#include "ferrant/transfer/service.h"

#include <utility>

#include "ferrant/transfer/routes/blob_upload.h"
#include "ferrant/transfer/routes/bulk_routes.h"
#include "ferrant/transfer/routes/source_routes.h"

namespace ferrant::transfer {

std::shared_ptr<StoredTxs> NewStoredTxs(tarvoskit::lru::NowFunc now) {
  std::shared_ptr<StoredTxs> txs = tarvoskit::lru::New<std::string, StoredTx>(
      kStoredTxLimit, tarvoskit::lru::WithExpiry(kStoredTxLifetime));
  if (now) txs->SetClock(std::move(now));
  return txs;
}

server::TransferHandlers NewTransferHandlers(TransferServicePtr svc) {
  return server::TransferHandlers{
      .OnCalcBlobInfo = OnCalcBlobInfo(svc),
      .OnReplicate = OnReplicate(svc),
      .OnBulkPartUpload = OnBulkPartUpload(svc),
      .OnBulkPartUploadV2 = OnBulkPartUploadV2(svc),
      .OnBlobUpload = OnBlobUpload(svc),
      .OnExistingParts = OnExistingParts(svc),
  };
}

}  // namespace ferrant::transfer
