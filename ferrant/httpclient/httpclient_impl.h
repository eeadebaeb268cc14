// The HttpClient behind the two process-wide clients, for the accessors and for tests that need
// a client of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "ferrant/httpclient/httpclient.h"

namespace ferrant::httpclient {

struct ClientOptions {
  bool verify_certificate = true;
  int max_connections_per_host = 0;  // 0: no limit
  std::optional<ProxySettings> proxy;
  // The pause between attempts of a retried request; tests make it instant.
  std::function<void(std::chrono::milliseconds)> sleep;
  // A call fails once no byte has moved either way for this long; at least 1 s.
  std::chrono::seconds stall_period = kDefaultStallPeriod;
  // The whole of a control call, reply body included.
  std::chrono::milliseconds control_deadline = kControlCallDeadline;
};

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options);

// A request with that method, URL and body; each header of the map set once under its canonical
// name. Fails with "failed to create a new request: %v" on a bad method or URL.
commons::Result<Request> createRequest(std::string_view method, std::string_view url,
                                       commons::io::ReaderPtr body,
                                       std::optional<int64_t> content_length,
                                       const std::map<std::string, std::string>* headers);

}  // namespace ferrant::httpclient
