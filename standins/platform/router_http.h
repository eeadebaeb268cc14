// The HTTP/1.1 side of one node router's port: "/access/..." to the access REST API in process,
// "/depotry/..." to the Depotry base URL, anything else by the registered HTTP1 rules (routers.h
// tells the whole routing). Read-only after construction: safe from every connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "platform/http/router.h"
#include "standins/platform/route_registry.h"
#include "standins/platform/sim.h"

namespace standins::platform {

// Where "/depotry/" goes, from --depotry.
struct DepotryTarget {
  std::string host;
  uint16_t port = 80;
  std::string prefix;  // without a trailing slash
  std::string authority;
};

// "http://host[:port][/prefix]"; anything else is refused with a text that names --depotry.
commons::Result<DepotryTarget> ParseDepotryBaseUrl(std::string_view url);

class NodeHttp {
 public:
  // `known` tells whether a node id is one of the routers'.
  NodeHttp(Sim& sim, const RouteRegistry& registry, std::string node,
           std::optional<DepotryTarget> depotry, std::shared_ptr<::platform::http::Router> access,
           std::function<bool(const std::string&)> known);

  void Serve(::platform::http::Request& r, ::platform::http::ResponseWriter& w) const;

 private:
  // The router's own answer to the request journaled as `seq`.
  void Answer(uint64_t seq, ::platform::http::ResponseWriter& w, int status,
              const std::string& text) const;
  uint64_t Journal(const ::platform::http::Request& r, const std::string& route_to,
                   const std::string& upstream) const;
  void ToDepotry(::platform::http::Request& r, ::platform::http::ResponseWriter& w,
                 const std::string& rest) const;
  void ByRules(::platform::http::Request& r, ::platform::http::ResponseWriter& w) const;

  Sim& sim_;
  const RouteRegistry& registry_;
  const std::string node_;
  const std::optional<DepotryTarget> depotry_;
  const std::shared_ptr<::platform::http::Router> access_;
  const std::function<bool(const std::string&)> known_;
};

}  // namespace standins::platform
