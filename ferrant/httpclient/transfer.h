// One HTTP exchange over libcurl, driven by the caller's thread: Send returns once the reply's
// status line and headers are in, and the reply body then pulls the rest as it is read. libcurl
// runs only inside Send and the body's Read, so no thread is started and none is left behind.
// While it waits on the network it wakes at least once a second, and at once when the exchange's
// context ends.
//
// Every exchange opens its own connection and closes it with the reply; redirects are not followed
// here (the client decides). Thread safety: one exchange is used by one task at a time; separate
// exchanges are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "commons/io/reader.h"
#include "ferrant/httpclient/host_limiter.h"
#include "ferrant/httpclient/httpclient.h"

namespace ferrant::httpclient::internal {

// Where requests go: TLS checks and the proxy.
struct TransportSettings {
  bool verify_certificate = true;
  std::string proxy_url;  // empty: no proxy (and none from the environment)
  std::string proxy_username;
  std::string proxy_password;  // basic authentication only when both are set
  // Fails an exchange that moves no byte either way for this long (kStalled).
  std::chrono::seconds stall_period = kDefaultStallPeriod;
};

// What a request looks like on the wire. The headers go out as given, apart from those the
// transport owns: Host, Content-Length, Transfer-Encoding and Connection.
struct Exchange {
  std::string method;
  std::string url;
  commons::http::header::Header headers;
  commons::io::ReaderPtr body;
  std::optional<int64_t> content_length;
  // Ends the exchange, reply body included, when it ends.
  commons::Context ctx = commons::Context::Background();
  CallKind kind = CallKind::kTransfer;
  // When the whole exchange must be over (control calls).
  std::optional<commons::Clock::time_point> deadline;
};

// The parts of an http or https URL that name a server.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // the scheme's default when the URL has none
  std::string Key() const;
};

// Parses an absolute http or https URL.
commons::Result<Origin> ParseOrigin(const std::string& url);
// Resolves a Location value against the URL it answered.
commons::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// "Get", "Put", ... as transport errors name the operation.
std::string OperationName(std::string_view method);

// The transport's proxy: the URL without credentials, and the user and password given apart or,
// when those are empty, taken from the URL. The error never shows the password.
commons::Status ApplyProxy(const ProxySettings& proxy, TransportSettings* settings);

// Sends the exchange; `slot` is held until the reply body is closed.
commons::Result<Response> Send(const TransportSettings& settings, HostSlot slot, Exchange exchange);

}  // namespace ferrant::httpclient::internal
