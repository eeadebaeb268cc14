// The receiving side of a transfer: bulk part uploads into the transaction folder, and the task
// that removes abandoned transactions.
#pragma once

#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

// "/api/v1/bulk/upload/blob"
platform::http::Handler OnBulkPartUpload(TransferServicePtr svc);
// "/api/v2/bulk/upload/blob"
platform::http::Handler OnBulkPartUploadV2(TransferServicePtr svc);

// Starts the clean-up task of the transaction root (runs until the service's context ends).
void StartTxDirCleanup(TransferServicePtr svc);

}  // namespace ferrant::transfer
