// The two views of an HTTP client through which the peer network's shared library reaches
// Depotry: Client, one REST call below Depotry's scheme and host (the tracker's direct client,
// the peer's tunnel through the request proxy), and HttpClient, a plain exchange for the
// tracker's outbound REST users.
//
// Implementations must allow concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "platform/curl/transfer.h"

namespace p2p::common::authentication {

// What a Client call gives back. A transport failure sets `error` (and whatever status the
// client reports with it); an HTTP error status is no error.
struct DepotryReply {
  std::string body{};
  commons::http::header::Header headers{};
  std::optional<commons::Error> error{};
  int32_t status = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // `target` is the path (and query) below Depotry's scheme and host, which the client supplies.
  virtual DepotryReply DoRequest(const commons::Context& ctx, std::string_view method,
                                 std::string body, const commons::http::header::Header& headers,
                                 std::string_view target) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual commons::Result<platform::curl::Response> Do(platform::curl::Exchange request) = 0;
};

}  // namespace p2p::common::authentication
