#include "ferrant/transfer/service.h"

#include "ferrant/transfer/routes/blob_upload.h"
#include "ferrant/transfer/routes/source_routes.h"
#include "ferrant/transfer/routes/bulk_routes.h"

namespace ferrant::transfer {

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
