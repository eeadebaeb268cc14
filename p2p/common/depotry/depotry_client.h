// The tracker's direct HTTP client to Depotry: the depotry Client through which the tracker asks
// Depotry for download tokens and relays peers' requests.
//
//   auto depotry = NewHttpClient(ctx, bearer, *config);
//   auto reply = depotry->DoRequest(ctx, "GET", "", headers, "/depotry/api/system/ping");
//
// DoRequest sends to the configured base (GetDepotryUrlCore: scheme, host and port) followed
// directly by the target, which gives the path and query only. A target is refused without a
// request ("failed building http request: ...") when it does not begin with "/", holds a control
// character or a blank, or when the composed URL fails the shared port guard or names another
// scheme, host or port than the base (as libcurl, which sends it, reads it); "//host/x" stays a
// path on Depotry. Headers go out as given except the framing ones and those a Connection value
// names (WithoutFramingHeaders): the transport frames the request itself. Reply headers lose the
// same list (Content-Length stays on a reply to HEAD or a 304); bodies are never decoded.
//
// The caller's context does not cancel a request (it only bounds the wait for a connection slot
// when GetHttpClientMaxConnections are busy). There is no overall time-out, so slow replies that
// keep moving finish; an exchange that moves no byte for the stall period (300 s) fails, and TCP
// keep-alive probes end one whose server vanished. The reply body is read whole; the status is
// returned, not judged. Failures: "executing request <url> failed: <cause>" with status 0 when no
// reply came, "failed to read request body: <cause>" with the reply's status and no body.
// Idle connections are kept for reuse among the client's requests.
//
// Thread safety: one client serves any number of concurrent requests.
#pragma once

#include <chrono>
#include <memory>

#include "commons/base/context.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/config/common_config.h"
#include "p2p/common/logging/logging.h"

namespace p2p::common::depotry {

// How long an exchange may move no byte.
inline constexpr std::chrono::seconds kStallPeriod{300};

struct HttpClientOptions {
  std::chrono::seconds stall_period = kStallPeriod;
};

// Logger "depotry-client". The configuration is read once, here.
authentication::ClientPtr NewHttpClient(const commons::Context& ctx, const LoggerBearer& bearer,
                                        const config::CommonConfig& config,
                                        HttpClientOptions options = {});

}  // namespace p2p::common::depotry
