// Small address helpers of the peer's HTTP front, also used by its self-address resolution.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace p2p::client::proxy_utils {

// The address cut before its last ":" when it holds a ":" followed by a digit anywhere; otherwise
// unchanged. "10.0.0.5:8088" -> "10.0.0.5", "[::1]:40000" -> "[::1]", "host:abc" unchanged; a bare
// IPv6 address loses its last group ("fe80::1" -> "fe80:").
std::string ExtractIp(std::string_view address);

// The address as a URL base: unchanged when it begins with the letters "http" (so "https://..."
// and also a host named "httpd-01:8089"), otherwise "http://" in front ("" -> "http://").
std::string AppendHttp(std::string_view address);

}  // namespace p2p::client::proxy_utils
