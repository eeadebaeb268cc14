// The platform configuration store's calls as the platform configuration service makes them:
// GetConfig, SetConfig and the change stream OnConfigAffected of the access service's
// PlatformConfigResource, over plain records (no protobuf in this header).
//
// NewGrpcPlatformConfigClientProducer makes them over the access client's one gRPC connection:
// each call carries the trace id of its context, waits for the connection to become ready within
// its context, takes the context's deadline and is cancelled when the context ends (a blocked
// receive returns at once). Tests put fakes behind the same interfaces.
//
// Thread safety: a client may be used from any thread; a stream by one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/client/connection/grpc_client.h"
#include "access/client/join/credentials.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::platform_config {

class PlatformConfigService;

// ConfigModel of the wire.
struct ConfigModel {
  std::string configKey;
  std::string config;  // the value's JSON text; empty: no value
  int64_t revision = 0;
  bool isSecret = false;
};

// ConfigUpdateType of the wire; other numbers may arrive.
enum ConfigUpdateType : int {
  UNSPECIFIED = 0,
  UPDATE = 1,
  FULL_INVALIDATION = 2,
  KEEP_ALIVE = 3,
};

// One change event (AffectedConfigsResponse of the wire). An event without a configuration reads
// as an empty record.
struct AffectedConfigsResponse {
  ConfigModel configuration;
  int type = UNSPECIFIED;

  // The key, revision and type, never the value: the value may be a secret.
  std::string ToString() const;
};

// One open change stream. Recv blocks until the next event or the end of the stream: the
// receive error of the stream policy (rpc::kEndOfStream, or the status as an error of its
// code; rpc/grpc_stream_error.h).
class ConfigChangeStream {
 public:
  virtual ~ConfigChangeStream() = default;
  virtual commons::Result<AffectedConfigsResponse> Recv() = 0;
};

class PlatformConfigResourceClient {
 public:
  virtual ~PlatformConfigResourceClient() = default;
  virtual commons::Result<ConfigModel> GetConfig(const commons::Context& ctx,
                                                 const std::string& key) = 0;
  // Refused writes come back as the service's status.
  virtual commons::Status SetConfig(const commons::Context& ctx, const ConfigModel& model) = 0;
  // Opens the stream under `ctx`: its deadline is the stream's, its end breaks the stream off.
  virtual commons::Result<std::unique_ptr<ConfigChangeStream>> OnConfigAffected(
      const commons::Context& ctx) = 0;
};

// A client on the current connection; `ctx` bounds the wait for the connection.
using PlatformConfigClientProducer =
    std::function<commons::Result<std::unique_ptr<PlatformConfigResourceClient>>(
        const commons::Context& ctx)>;

// A new resource client on every call over the producer's connection; `traceIdSupplier` (may be
// null: no trace ids) is copied.
PlatformConfigClientProducer NewGrpcPlatformConfigClientProducer(
    connection::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier);

// The platform configuration service (platform_config_service.h) over the access client's gRPC
// connection, through the producer above; durations of 0 take the defaults.
std::shared_ptr<PlatformConfigService> NewAccessPlatformConfigService(
    const commons::Context& ctx, join::AuthProviderCredentialsPtr credentials,
    connection::AccessGrpcClientProducerPtr producer,
    const traceid_appender::TraceIdSupplier* traceIdSupplier, commons::Duration resubscribeCycle,
    commons::Duration retryPollInterval, commons::Duration retryDeadline);

}  // namespace access_client::platform_config
