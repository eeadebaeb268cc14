// The source side's routes: blob info, replicate, and the existing-parts query a resuming source
// sends to its target.
#pragma once

#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

// "/api/v1/blobinfo/new"
platform::http::Handler OnCalcBlobInfo(TransferServicePtr svc);
// "/api/v1/replicate"
platform::http::Handler OnReplicate(TransferServicePtr svc);
// "/api/v1/existing/parts"
platform::http::Handler OnExistingParts(TransferServicePtr svc);

}  // namespace ferrant::transfer
