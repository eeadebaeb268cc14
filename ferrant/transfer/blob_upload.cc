#include "ferrant/transfer/blob_upload.h"

namespace ferrant::transfer {

platform::http::Handler OnBlobUpload(TransferServicePtr) { return nullptr; }

}  // namespace ferrant::transfer
