// The system service: two REST calls on the access service, Ping (is it up?) and ConnectionInfo
// (where its gRPC service listens).
//
// One instance per process: the first NewAccessSystemService creates it, and it keeps the
// credentials and trace-id supplier of that call for good (a later call with other credentials
// gets the same instance). Requests go through the credentials' HTTP client and end at its own
// time-outs; neither call retries.
//
// Errors:
// - Ping: the HTTP layer's error for no reply or a status of 400 or above (rest::StatusCodeOf
//   gives the status, so a caller can tell 502 apart); "bad response status: <status line>" for
//   another status than 200.
// - ConnectionInfo: the HTTP layer's error; "ConnectionInfo. Bad response status: <status line>"
//   for another status than 200; "ConnectionInfo. Failed to read connection info. The error is:
//   <cause>" for a 200 whose body cannot be read or decoded or names no address.
//
// Thread safety: the service may be used from any task.
#pragma once

#include <memory>

#include "access/client/join/credentials.h"
#include "access/client/models/connection_info.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::system {

class AccessSystemService {
 public:
  virtual ~AccessSystemService() = default;
  virtual commons::Status Ping(const commons::Context& ctx) = 0;
  virtual commons::Result<models::ConnectionInfo> ConnectionInfo(const commons::Context& ctx) = 0;
};

// The process's system service, created by the first call with these credentials and supplier
// (null: no trace header).
std::shared_ptr<AccessSystemService> NewAccessSystemService(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier);

// Forgets the process's instance. Tests only.
void ResetAccessSystemServiceForTest();

}  // namespace access_client::system
