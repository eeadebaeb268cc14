#include "ferrant/transfer/receiver.h"

namespace ferrant::transfer {

platform::http::Handler OnBulkPartUpload(TransferServicePtr) { return nullptr; }
platform::http::Handler OnBulkPartUploadV2(TransferServicePtr) { return nullptr; }
void StartTxDirCleanup(TransferServicePtr) {}

}  // namespace ferrant::transfer
