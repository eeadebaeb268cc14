#include "access/client/connection/grpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include "access/client/connection/dial_slot.h"
#include "access/client/logging/logger.h"
#include "access/client/rpc/grpc_call.h"
#include "commons/base/task_group.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::connection {
namespace {

using commons::Unexpected;
using grpc::experimental::InterceptionHookPoints;

constexpr int kInitialBackoffMs = 1000;
// How often a dial looks whether its lifecycle ended while the connection is not ready yet.
constexpr auto kDialPoll = std::chrono::milliseconds(100);

// What the interceptors of the process's connection use: the dialling producer's.
struct Params {
  commons::Context lifecycleContext;
  AdminTokenFunc getAdminToken;
  ConnectionInfoFunc getConnectionInfo;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
  join::JoinExecutorPtr executor;
};

// Starts a rejoin task unless one runs or holds: a task that could only wait for it is not
// worth a thread, and a burst of refusals would otherwise cost one each.
void rejoinIfRequired(const Params& params) {
  if (!params.executor) return;
  auto rejoin = params.executor->ClaimRejoin(params.lifecycleContext);
  if (!rejoin) return;
  commons::SpawnDetached([rejoin = std::move(rejoin)] {
    auto st = rejoin();
    if (!st) {
      logging::GetLogger()->Errorf(commons::Context::Background(), "Failed performing rejoin: %+v",
                                   st.error());
    }
  });
}

class AccessInterceptor final : public grpc::experimental::Interceptor {
 public:
  AccessInterceptor(std::shared_ptr<const Params> params, const grpc::ClientContext* call)
      : params_(std::move(params)), call_(call) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      AddMetadata(*methods->GetSendInitialMetadata());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = methods->GetRecvStatus();
      if (status != nullptr && status->error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        rejoinIfRequired(*params_);
      }
    }
    methods->Proceed();
  }

 private:
  void AddMetadata(std::multimap<std::string, std::string>& metadata) {
    std::string token = params_->getAdminToken ? params_->getAdminToken() : std::string();
    // A token gRPC cannot send would abort the process; without it the call is refused.
    if (!rpc::SendableMetadata("authorization", token)) token.clear();
    metadata.emplace("authorization", "Bearer " + token);
    const auto& supplier = params_->traceIdSupplier;
    if (!supplier || !supplier->Extract) return;
    auto ctx = rpc::TakePreparedContext(call_);
    if (!ctx) return;
    std::string traceId = supplier->Extract(*ctx);
    std::string key = commons::stringutil::ToLowerAscii(supplier->OutgoingHeader);
    // A call that carries the trace id already (AppendTraceIdToOutgoingRequest) sends it once.
    if (metadata.count(key) > 0) return;
    if (!traceId.empty() && rpc::SendableMetadata(key, traceId)) {
      metadata.emplace(std::move(key), std::move(traceId));
    }
  }

  std::shared_ptr<const Params> params_;
  const grpc::ClientContext* call_;
};

class InterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit InterceptorFactory(std::shared_ptr<const Params> params) : params_(std::move(params)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new AccessInterceptor(params_, info->client_context());
  }

 private:
  std::shared_ptr<const Params> params_;
};

class AccessGrpcClientImpl final : public AccessGrpcClient {
 public:
  explicit AccessGrpcClientImpl(std::shared_ptr<grpc::Channel> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<grpc::Channel> GetConnection() const override { return connection_; }

 private:
  std::shared_ptr<grpc::Channel> connection_;
};

DialSlot<AccessGrpcClientPtr>& Process() {
  static auto* grpcInstance = new DialSlot<AccessGrpcClientPtr>;
  return *grpcInstance;
}

commons::Result<AccessGrpcClientPtr> DialConnection(const std::shared_ptr<const Params>& params,
                                                    const commons::Context& ctx) {
  auto info = params->getConnectionInfo(ctx);
  if (!info) return Unexpected(info.error());
  if (info->GrpcInfo.empty()) {
    return Unexpected(commons::Error(commons::kinds::kInvalidArgument, "no address to dial"));
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  // The connection is this process's own: Close drops it with the channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<InterceptorFactory>(params));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      info->GrpcInfo, grpc::InsecureChannelCredentials(), args, std::move(factories));
  for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel->GetState(true)) {
    if (auto ended = ctx.Err()) return Unexpected(*ended);
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      return Unexpected(commons::Error(commons::kinds::kUnavailable, "grpc connection shut down"));
    }
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialPoll);
  }
  return AccessGrpcClientPtr(std::make_shared<AccessGrpcClientImpl>(std::move(channel)));
}

commons::Result<AccessGrpcClientPtr> GetOrCreate(const commons::Context& ctx,
                                                 const std::shared_ptr<const Params>& params) {
  return Process().GetOrDial(
      ctx, params->lifecycleContext,
      [params](const commons::Context& dialCtx) { return DialConnection(params, dialCtx); });
}

class AccessGrpcClientProducerImpl final : public AccessGrpcClientProducer {
 public:
  explicit AccessGrpcClientProducerImpl(std::shared_ptr<const Params> params)
      : params_(std::move(params)) {}

  commons::Status Close() override { return CloseGrpcConnection(); }

  commons::Result<AccessGrpcClientPtr> GetOrCreateGrpcClient(const commons::Context& ctx) override {
    return GetOrCreate(ctx, params_);
  }

 private:
  std::shared_ptr<const Params> params_;
};

std::shared_ptr<const Params> MakeParams(commons::Context lifecycleContext,
                                         AdminTokenFunc getAdminToken,
                                         ConnectionInfoFunc getConnectionInfo,
                                         const traceid_appender::TraceIdSupplier* supplier,
                                         join::JoinExecutorPtr executor) {
  auto params =
      std::make_shared<Params>(Params{std::move(lifecycleContext), std::move(getAdminToken),
                                      std::move(getConnectionInfo), nullptr, std::move(executor)});
  if (supplier != nullptr) {
    params->traceIdSupplier = std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier);
  }
  return params;
}

}  // namespace

AccessGrpcClientProducerPtr NewGrpcClientProducer(
    commons::Context lifecycleContext, AdminTokenFunc getAdminToken,
    ConnectionInfoFunc getConnectionInfo, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    join::JoinExecutorPtr executor) {
  return std::make_shared<AccessGrpcClientProducerImpl>(
      MakeParams(std::move(lifecycleContext), std::move(getAdminToken),
                 std::move(getConnectionInfo), traceIdSupplier, std::move(executor)));
}

commons::Result<AccessGrpcClientPtr> GetOrCreateGrpcClient(
    const commons::Context& ctx, commons::Context lifecycleContext, AdminTokenFunc getAdminToken,
    ConnectionInfoFunc getConnectionInfo, const traceid_appender::TraceIdSupplier* traceIdSupplier,
    join::JoinExecutorPtr executor) {
  return GetOrCreate(
      ctx, MakeParams(std::move(lifecycleContext), std::move(getAdminToken),
                      std::move(getConnectionInfo), traceIdSupplier, std::move(executor)));
}

commons::Result<std::shared_ptr<grpc::Channel>> GetConnection(AccessGrpcClientProducer& producer,
                                                              const commons::Context& ctx) {
  auto client = producer.GetOrCreateGrpcClient(ctx);
  if (!client) return Unexpected(client.error());
  return (*client)->GetConnection();
}

bool IsLoopbackTarget(std::string_view target) {
  using commons::stringutil::ToLowerAscii;
  if (target.starts_with("unix:")) return true;
  bool list = false;
  for (std::string_view scheme : {"dns:///", "ipv4:", "ipv6:"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      list = scheme != "dns:///";
      break;
    }
  }
  // One address: host and optional port, an IPv6 host in brackets (bare in an ipv6: list).
  auto loopback = [](std::string_view address) {
    std::string host;
    if (address.starts_with("[")) {
      auto close = address.find(']');
      if (close == std::string_view::npos) return false;
      host = std::string(address.substr(1, close - 1));
    } else if (std::count(address.begin(), address.end(), ':') > 1) {
      host = std::string(address);
    } else {
      host = std::string(address.substr(0, address.find(':')));
    }
    host = ToLowerAscii(host);
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    return false;
  };
  if (target.empty()) return false;
  if (!list) return loopback(target);
  for (size_t start = 0;;) {
    size_t comma = target.find(',', start);
    if (!loopback(target.substr(start, comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

commons::Status CloseGrpcConnection() {
  Process().Reset(commons::Error(commons::kinds::kCancelled, "grpc connection closed"));
  return {};
}

}  // namespace access_client::connection
