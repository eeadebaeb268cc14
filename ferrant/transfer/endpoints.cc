#include "ferrant/transfer/endpoints.h"

namespace ferrant::transfer {

platform::http::Handler OnCalcBlobInfo(TransferServicePtr) { return nullptr; }
platform::http::Handler OnReplicate(TransferServicePtr) { return nullptr; }
platform::http::Handler OnExistingParts(TransferServicePtr) { return nullptr; }

}  // namespace ferrant::transfer
