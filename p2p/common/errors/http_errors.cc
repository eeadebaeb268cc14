#include "p2p/common/errors/http_errors.h"

namespace p2p::common::errors {
namespace {

commons::Error Kind(const commons::ErrorKind& kind, const commons::Error& cause) {
  return commons::Error(kind, cause.message(), cause, commons::CurrentStackTrace());
}

}  // namespace

commons::Error UnauthorizedError(const commons::Error& cause) {
  return Kind(kUnauthorizedError, cause);
}
commons::Error BadRequestError(const commons::Error& cause) {
  return Kind(kBadRequestError, cause);
}
commons::Error InternalServerError(const commons::Error& cause) {
  return Kind(kInternalServerError, cause);
}
commons::Error NotFoundError(const commons::Error& cause) { return Kind(kNotFoundError, cause); }

int Code(const commons::Error& err) {
  const commons::ErrorKind* kind = &err.kind();
  if (kind == &kUnauthorizedError) return 401;
  if (kind == &kBadRequestError) return 400;
  if (kind == &kNotFoundError) return 404;
  return 500;
}

int ResponseStatus(const commons::Status& outcome) { return outcome ? 200 : Code(outcome.error()); }

}  // namespace p2p::common::errors
