#include "ferrant/transfer/service.h"

#include "ferrant/transfer/blob_upload.h"
#include "ferrant/transfer/endpoints.h"
#include "ferrant/transfer/receiver.h"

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
