// The reply of the access service's connection-information endpoint. A plain value.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace access_client::models {

// JSON key "grpc_info": the host and port of the access service's gRPC service.
struct ConnectionInfo {
  std::string GrpcInfo;
};

void from_json(const nlohmann::json& j, ConnectionInfo& c);

}  // namespace access_client::models
