// The four HTTP error kinds. Token checks report refusals as unauthorized, Depotry token requests
// map Depotry's answers onto the kinds, and REST handlers turn a kind back into a status. A kind
// is recognised only on the error itself: one wrapped in another error counts as internal (500).
//
// They are HTTP statuses, not gRPC codes: all four carry commons::Code::kUnknown, so a refusal
// that reaches a gRPC boundary is UNKNOWN with its text (peers count UNKNOWN from GetMetaInfo as a
// critical error), never UNAUTHENTICATED. Errors are immutable values, safe from any thread.
#pragma once

#include "commons/base/error.h"

namespace p2p::common::errors {

inline const commons::ErrorKind kUnauthorizedError{"unauthorized", commons::Code::kUnknown};
inline const commons::ErrorKind kBadRequestError{"bad request", commons::Code::kUnknown};
inline const commons::ErrorKind kInternalServerError{"internal server error",
                                                     commons::Code::kUnknown};
inline const commons::ErrorKind kNotFoundError{"not found", commons::Code::kUnknown};

// Each wraps `cause`: the text is the cause's text and the stack where it was made is recorded
// as detail (printed by %+v).
commons::Error UnauthorizedError(const commons::Error& cause);
commons::Error BadRequestError(const commons::Error& cause);
commons::Error InternalServerError(const commons::Error& cause);
commons::Error NotFoundError(const commons::Error& cause);

// The HTTP status of the error's own kind (401, 400, 500, 404); 500 for any other error.
int Code(const commons::Error& err);

// The response status for a handler's outcome: 200 for success, otherwise Code.
int ResponseStatus(const commons::Status& outcome);

// Sets the response status of a request context (anything with Status(int)) from the outcome.
template <class RequestContext>
void MountResponseStatus(RequestContext& ctx, const commons::Status& outcome) {
  ctx.Status(ResponseStatus(outcome));
}

}  // namespace p2p::common::errors
