#include "access/client/models/connection_info.h"

#include "access/client/models/json_fields.h"

namespace access_client::models {

void from_json(const nlohmann::json& j, ConnectionInfo& c) {
  ReadIfPresent(j, "grpc_info", c.GrpcInfo);
}

}  // namespace access_client::models
