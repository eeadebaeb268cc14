// One HTTP request as a handler sees it: the request line split into path and query, the
// headers, where it came from, the path parameters of the route that matched, and the body as a
// stream.
//
// The server builds a Request per request and hands it to the handler by reference; it lives
// until the handler returns. Tests build one with New to call a handler directly.
//
// Thread safety: a Request is used by the handler's task; its body is read by one task at a time
// (commons::io::Reader's rule). Accessors are safe to call concurrently as long as nobody calls a
// setter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "commons/io/reader.h"

namespace platform::http {

using commons::http::header::Header;

// Query parameters by name, each with its values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Path parameters captured by the route, in pattern order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

// Decodes every %XX once; '+' stays as it is. A '%' not followed by two hex digits is an error.
commons::Result<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX once and '+' as a space.
commons::Result<std::string> QueryUnescape(std::string_view s);
// Splits a raw query at '&' into decoded pairs; a pair that cannot be decoded, or that holds a
// ';', is left out. A pair without '=' has the empty value.
QueryValues ParseQuery(std::string_view raw_query);

class Request {
 public:
  // Splits `target` (origin form "/p?q", absolute form "http://host/p?q", authority form
  // "host:port" of CONNECT, or "*") into path and query. A path holding a malformed escape is an
  // error. A null body reads as empty.
  static commons::Result<Request> New(std::string method, std::string target, Header headers = {},
                                      commons::io::ReaderPtr body = nullptr);

  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  const std::string& Method() const { return method_; }
  // The request target exactly as sent.
  const std::string& Target() const { return target_; }
  // The path, percent-decoded once; empty for the authority form.
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped.
  const std::string& RawPath() const { return raw_path_; }
  // The text after the first '?', as sent.
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }
  // The first value of the query parameter, or the empty text.
  std::string QueryValue(std::string_view name) const;

  const Header& Headers() const { return headers_; }
  // Middleware may add or change headers for the handlers behind it.
  Header& Headers() { return headers_; }
  // The first value of the header, or the empty text.
  std::string HeaderValue(std::string_view name) const { return headers_.Get(name); }
  // The authority of an absolute or authority-form target, else the Host header.
  std::string Host() const;

  // HTTP version as major*10+minor: 10 or 11.
  int Version() const { return version_; }
  // The declared body length; -1 when unknown (a chunked body).
  int64_t ContentLength() const { return content_length_; }

  // The caller's address without and with the port ("127.0.0.1:4242", "[::1]:4242").
  const std::string& RemoteIp() const { return remote_ip_; }
  uint16_t RemotePort() const { return remote_port_; }
  std::string RemoteAddr() const;

  // The request's context: it ends when the handler returns or the server shuts down.
  const commons::Context& Ctx() const { return ctx_; }
  void SetContext(commons::Context ctx) { ctx_ = std::move(ctx); }

  // The value of a path parameter of the matched route ("" when there is none). A catch-all
  // parameter holds the rest of the path with its leading slash.
  std::string Param(std::string_view name) const;
  const PathParams& Params() const { return params_; }
  void SetParams(PathParams params) { params_ = std::move(params); }

  // The body, read in the reader's own pieces straight off the connection. Bytes the handler
  // leaves unread are skipped by the server (or the connection is closed) after it returns.
  commons::io::Reader& Body() { return *body_; }

  // Filled by the server; tests may set them too.
  void SetRemote(std::string ip, uint16_t port);
  void SetVersion(int version) { version_ = version; }
  void SetContentLength(int64_t length) { content_length_ = length; }

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string authority_;
  QueryValues query_;
  Header headers_;
  int version_ = 11;
  int64_t content_length_ = 0;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  commons::Context ctx_ = commons::Context::Background();
  PathParams params_;
  commons::io::ReaderPtr body_;
};

}  // namespace platform::http
