// The routers' registry: what services registered with any node's router, and where a request or
// a call for a node goes.
//
// A registration is stored under its (service id, node id) and replaces an earlier one with the
// same two ids in its place; lookups go through a node's registrations in the order they were
// first made, and through each one's endpoints and rules in their order. A rule's `match` is an
// RE2 pattern that must take the whole text: the raw request path (still escaped) for an HTTP1
// endpoint, the full gRPC service name for an HTTP2 endpoint.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/json_util.h"

namespace com::tarvos::router::v1::registry {
class RegisterServiceRequest;
}  // namespace com::tarvos::router::v1::registry

namespace standins::platform {

class RouteRegistry {
 public:
  RouteRegistry();
  ~RouteRegistry();

  // Stores the registration. Refused (kInvalidArgument) when a rule's match is no valid pattern,
  // a replace holds control characters or blanks, or an endpoint's port is outside 1..65535.
  commons::Status Register(const com::tarvos::router::v1::registry::RegisterServiceRequest& r);
  // Whether there was one to remove.
  bool Unregister(std::string_view service_id, std::string_view node_id);

  // Whether any registration names the node.
  bool HasNode(std::string_view node) const;

  struct HttpRoute {
    uint16_t port = 0;
    std::string path;  // rewritten
  };
  // The first HTTP1 rule of the node that takes the raw path, with the path its replace makes:
  // "$1" to "$9" filled with the groups, an empty replace leaves the path as it was.
  std::optional<HttpRoute> RouteHttp(std::string_view node, std::string_view raw_path) const;
  // The port of the first HTTP2 rule of the node that takes the service name.
  std::optional<uint16_t> RouteGrpc(std::string_view node, std::string_view service) const;

  // Every registration in its JSON form (protobuf's JSON mapping, empty fields included), in
  // registration order.
  common::Json ToJson() const;

 private:
  struct Entry;
  // The registrations as they are now; lookups run on it without the lock.
  std::vector<std::shared_ptr<const Entry>> Snapshot() const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_;
};

}  // namespace standins::platform
