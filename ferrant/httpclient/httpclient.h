// The two process-wide outbound HTTP clients of ferrant: the internal one (Depotry, and the
// existing-parts query to a target ferrant) and the external one (uploads to a target ferrant,
// possibly through Depotry's proxy).
//
// Every request opens a connection of its own, closed after the reply; it carries
// "User-Agent: tarvos-ferrant/1.0". No proxy is taken from the environment. Redirects are followed
// (at most 10), and Authorization and proxy credentials never go to another host. Any status that
// arrives is a reply, never an error; errors are transport failures.
//
// No call waits forever: connecting may take 60 s; a transfer has no overall time-out but fails
// (kStalled) once no byte has moved either way for the client's stall period while it waited on
// the server; a control call also ends at the client's control deadline (kDeadlineExceeded); and
// every request ends, with its context's error, within a second of its context ending (the
// caller gone, the service stopping). The context stays with the reply: it also ends the reading
// of the body.
//
// A reply's body is a stream: the caller reads it while it arrives and must close it (or destroy
// it); until then the request holds its connection and its slot of the per-host limit. A body
// belongs to one task at a time.
//
// Thread safety: both clients may be used from any number of threads at once. Init* and the
// accessors are safe to call concurrently; only the first Init* of each client counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "commons/io/reader.h"
#include "platform/curl/transfer.h"

namespace ferrant::httpclient {

// How long a call may wait while no byte moves either way.
inline constexpr std::chrono::seconds kDefaultStallPeriod{60};
// The exchange types are those of the libcurl transport shared with the access client. A proxy's
// basic authentication is used only when both its user and its password are set.
using ::platform::curl::CallKind;
using ::platform::curl::kStalled;
using ::platform::curl::ProxySettings;
using ::platform::curl::Response;
using ::platform::curl::ResponseBody;

// How long a control call may take as a whole, from the send to the end of its reply body.
inline constexpr std::chrono::seconds kControlCallDeadline{30};

struct Request {
  std::string method;
  std::string url;
  commons::http::header::Header headers;
  commons::io::ReaderPtr body;  // null: no body
  std::optional<int64_t>
      content_length;  // known length of body (sent as Content-Length); unknown: chunked
  CallKind kind = CallKind::kTransfer;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Builds the request (each header name set once in canonical form) and sends it like Do. A
  // request that cannot be built fails with "can't create request: %v".
  virtual commons::Result<Response> DoRequest(const commons::Context& ctx, CallKind kind,
                                              std::string_view method, std::string_view url,
                                              commons::io::ReaderPtr body,
                                              std::optional<int64_t> content_length,
                                              const std::map<std::string, std::string>* headers,
                                              int retry) = 0;
  // Sends a request the caller built. A retry count below 1 sends it once; otherwise up to that
  // many attempts until one gives a 2xx reply (only a body-less request can be sent again).
  virtual commons::Result<Response> Do(const commons::Context& ctx, Request request, int retry) = 0;
};

// The first call creates the internal client (maxConnectionsPerHost 0: no limit); later calls do
// nothing.
void InitInternalClient(bool skipVerifyCertificate, int maxConnectionsPerHost,
                        std::chrono::seconds stallPeriod = kDefaultStallPeriod);
// The first call creates the external client (no connection limit); later calls do nothing.
void InitExternalClient(bool verifyCertificate, bool isProxyUsed, const ProxySettings& proxy,
                        std::chrono::seconds stallPeriod = kDefaultStallPeriod);

// The internal client; calling it before InitInternalClient is a programming error (fatal).
HttpClient& InternalClient();
// The external client, or an error until InitExternalClient ran.
commons::Result<HttpClient*> ExternalClient();

// Forgets both clients, so that the next Init* creates them anew. Tests only; no request may be in
// flight.
void ResetClientsForTest();

}  // namespace ferrant::httpclient
