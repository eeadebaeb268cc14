// The last call of a transfer on the target: rebuild the new version from the uploaded and the
// shared parts, verify it, store it.
#pragma once

#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

// "/api/v1/upload/blob"
platform::http::Handler OnBlobUpload(TransferServicePtr svc);

}  // namespace ferrant::transfer
