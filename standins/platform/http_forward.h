// One HTTP/1.1 request passed on to a target and its reply passed back, both streamed: bodies of
// any size in bounded pieces, a chunked reply piece by piece as it arrives, with no time-out of
// the forwarder's own (the request's context ending stops it).
//
// The target gets the caller's method, the target given here, the body and every end-to-end
// header; hop-by-hop headers (Connection and the headers it names, Keep-Alive, TE, Trailer,
// Transfer-Encoding, Upgrade, Proxy-*) and Expect (answered already) are dropped, framing and
// Host are set here, and the caller's address is appended to X-Forwarded-For. The reply passes
// with its status and end-to-end headers, framed anew.
//
// Thread safety: ForwardHttp runs on the request's thread; calls are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace standins::platform {

struct HttpTarget {
  // Tried in order until one takes the connection.
  std::vector<std::string> hosts;
  uint16_t port = 0;
  // The request target sent: path and query.
  std::string target;
  std::string host_header;
};

// The caller gets the target's own status, or 502 (a short text) when no host took the
// connection or the target broke off before its status line; `decided` learns it before any of
// the reply goes out. A target that breaks off inside its body cuts the caller's reply off, so
// that it cannot pass for a whole one.
void ForwardHttp(::platform::http::Request& r, ::platform::http::ResponseWriter& w,
                 const HttpTarget& to, const std::function<void(int status)>& decided);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, uint16_t port);

}  // namespace standins::platform
