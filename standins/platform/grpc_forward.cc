#include "standins/platform/grpc_forward.h"

#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "commons/base/format.h"
#include "standins/platform/grpc_calls.h"

namespace standins::platform {

namespace {

constexpr char kRouteToKey[] = "x-tarvos-route-to";

// Keys that belong to the transport or to gRPC itself, not to the call.
bool Reserved(std::string_view key) {
  return key.starts_with("grpc-") || key.starts_with(":") || key == "user-agent" ||
         key == "content-type" || key == "te";
}

// "com.x.Svc" of "/com.x.Svc/Method"; empty when the path has no such form.
std::string ServiceOf(const std::string& method) {
  if (method.size() < 2 || method.front() != '/') return {};
  size_t slash = method.rfind('/');
  if (slash == 0) return {};
  return method.substr(1, slash - 1);
}

// What to do with a call once it starts.
struct Plan {
  // Set: answer with it, forwarding nothing.
  std::optional<grpc::Status> refuse;
  uint16_t port = 0;
  std::shared_ptr<grpc::Channel> channel;
};

// One forwarded call: the reactor towards the caller, holding the call towards the target. It
// deletes itself once both sides are done.
class ForwardCall final : public grpc::ServerGenericBidiReactor {
 public:
  ForwardCall(Sim& sim, grpc::GenericCallbackServerContext* ctx, std::string node,
              std::string route_to, uint64_t seq, Plan plan)
      : sim_(sim),
        ctx_(ctx),
        node_(std::move(node)),
        route_to_(std::move(route_to)),
        seq_(seq),
        plan_(std::move(plan)),
        upstream_(*this) {}

  // Begins: answers a refused call, or starts the call towards the target and the pumps.
  void Start() {
    if (plan_.refuse) {
      Finish(*plan_.refuse);
      return;
    }
    client_ctx_ = grpc::ClientContext::FromCallbackServerContext(*ctx_);
    for (const auto& [key, value] : ctx_->client_metadata()) {
      std::string k = MetadataText(key);
      if (!Reserved(k)) client_ctx_->AddMetadata(k, MetadataText(value));
    }
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = cancelled_;
      started_ = !cancelled;
    }
    if (cancelled) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the caller cancelled the call"));
      return;
    }
    refs_.store(2);  // this side's OnDone and the target side's
    sim_.forward_counters().Forwarded(node_, /*grpc=*/true);
    sim_.forward_counters().StreamOpened(node_);
    grpc::GenericStub stub(plan_.channel);
    stub.PrepareBidiStreamingCall(client_ctx_.get(), ctx_->method(), grpc::StubOptions(),
                                  &upstream_);
    // Reads and writes towards the target start from this side's reactions too: one hold for
    // each direction, released once that direction is over.
    upstream_.AddMultipleHolds(2);
    StartRead(&in_);
    // Last: from here on the call may end and take this object with it.
    upstream_.StartCall();
  }

  // The caller's side.
  void OnReadDone(bool ok) override {
    // A read fails alike when the caller half-closes and when the call is cancelled; a cancel
    // must not reach the target as a half-close, which could let it complete the call.
    const bool cancelled = !ok && ctx_->IsCancelled();
    enum { kNothing, kWrite, kWritesDone, kCancel } next = kNothing;
    {
      std::lock_guard lock(mu_);
      if (!up_writes_closed_) {
        if (ok) {
          up_write_busy_ = true;
          next = kWrite;
        } else {
          up_writes_closed_ = true;
          next = cancelled ? kCancel : kWritesDone;
        }
      }
    }
    if (next == kWrite) {
      upstream_.StartWrite(&in_);
    } else if (next == kWritesDone) {
      // The caller half-closed: so does the call towards the target.
      upstream_.StartWritesDone();
      upstream_.RemoveHold();
    } else if (next == kCancel) {
      client_ctx_->TryCancel();
      upstream_.RemoveHold();
    }
  }

  void OnWriteDone(bool ok) override {
    if (ok) {
      upstream_.StartRead(&out_);
      return;
    }
    // The caller has gone.
    client_ctx_->TryCancel();
    EndTargetReads();
  }

  void OnCancel() override {
    bool started;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      started = started_;
    }
    if (started) client_ctx_->TryCancel();
  }

  void OnDone() override { Unref(); }

 private:
  class Upstream final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Upstream(ForwardCall& call) : call_(call) {}
    void OnReadInitialMetadataDone(bool ok) override { call_.TargetInitialMetadata(ok); }
    void OnReadDone(bool ok) override { call_.TargetReadDone(ok); }
    void OnWriteDone(bool ok) override { call_.TargetWriteDone(ok); }
    void OnDone(const grpc::Status& status) override { call_.TargetDone(status); }

   private:
    ForwardCall& call_;
  };

  void TargetInitialMetadata(bool ok) {
    if (!ok) {
      EndTargetReads();
      return;
    }
    {
      std::lock_guard lock(mu_);
      answered_ = true;
    }
    for (const auto& [key, value] : client_ctx_->GetServerInitialMetadata()) {
      std::string k = MetadataText(key);
      if (!Reserved(k)) ctx_->AddInitialMetadata(k, MetadataText(value));
    }
    // Before any message, so that a caller learns at once that the stream is open.
    StartSendInitialMetadata();
    upstream_.StartRead(&out_);
  }

  void TargetReadDone(bool ok) {
    if (ok) {
      StartWrite(&out_);
    } else {
      EndTargetReads();
    }
  }

  void TargetWriteDone(bool ok) {
    bool read_more = false, close_writes = false;
    {
      std::lock_guard lock(mu_);
      up_write_busy_ = false;
      if (ok && !up_reads_closed_) {
        read_more = true;
      } else if (!up_writes_closed_) {
        up_writes_closed_ = true;
        close_writes = true;
      }
    }
    if (read_more) StartRead(&in_);
    if (close_writes) upstream_.RemoveHold();
  }

  // No more reads from the target: its stream ended, or the caller went. Nothing more is written
  // to it either (a read of the caller's that is under way finds the writes closed).
  void EndTargetReads() {
    bool close_writes = false;
    {
      std::lock_guard lock(mu_);
      up_reads_closed_ = true;
      if (!up_write_busy_ && !up_writes_closed_) {
        up_writes_closed_ = true;
        close_writes = true;
      }
    }
    if (close_writes) upstream_.RemoveHold();
    upstream_.RemoveHold();
  }

  void TargetDone(const grpc::Status& status) {
    for (const auto& [key, value] : client_ctx_->GetServerTrailingMetadata()) {
      std::string k = MetadataText(key);
      if (!Reserved(k)) ctx_->AddTrailingMetadata(k, MetadataText(value));
    }
    bool answered;
    {
      std::lock_guard lock(mu_);
      answered = answered_;
    }
    grpc::Status result = status;
    // A target's own UNAVAILABLE may come alone, without initial metadata: only a channel that
    // is not connected tells that the router could not reach it.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !answered &&
        plan_.channel->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_READY) {
      result = grpc::Status(
          grpc::StatusCode::UNAVAILABLE,
          commons::Sprintf("node %q cannot be reached at 127.0.0.1:%d: %s", route_to_,
                           static_cast<int>(plan_.port), status.error_message()));
    }
    sim_.forward_counters().StreamClosed(node_);
    Finish(result);
    Unref();
  }

  void Finish(const grpc::Status& status) {
    sim_.SetOutcome(seq_, status.error_code());
    grpc::ServerGenericBidiReactor::Finish(status);
  }

  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  Sim& sim_;
  grpc::GenericCallbackServerContext* const ctx_;
  const std::string node_;
  const std::string route_to_;
  const uint64_t seq_;
  const Plan plan_;
  Upstream upstream_;
  std::unique_ptr<grpc::ClientContext> client_ctx_;
  grpc::ByteBuffer in_;   // caller to target
  grpc::ByteBuffer out_;  // target to caller
  std::atomic<int> refs_{1};

  std::mutex mu_;
  bool started_ = false;
  bool cancelled_ = false;
  bool answered_ = false;          // the target sent its initial metadata
  bool up_write_busy_ = false;     // a write to the target is under way
  bool up_writes_closed_ = false;  // nothing more is written to the target
  bool up_reads_closed_ = false;   // nothing more is read from the target
};

}  // namespace

std::shared_ptr<grpc::Channel> ChannelPool::Get(uint16_t port) {
  std::lock_guard lock(mu_);
  auto& channel = channels_[port];
  if (!channel) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // A target that comes back is reached again soon. The minimum is left alone: gRPC also takes
    // it as the deadline of one connection attempt, and a loaded machine needs more than 100 ms
    // to complete a handshake.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    channel = grpc::CreateCustomChannel(commons::Sprintf("127.0.0.1:%d", static_cast<int>(port)),
                                        grpc::InsecureChannelCredentials(), args);
  }
  return channel;
}

GrpcForwarder::GrpcForwarder(Sim& sim, const RouteRegistry& registry, ChannelPool& channels,
                             std::string node, std::function<bool(const std::string&)> known)
    : sim_(sim),
      registry_(registry),
      channels_(channels),
      node_(std::move(node)),
      known_(std::move(known)) {}

grpc::ServerGenericBidiReactor* GrpcForwarder::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  const std::string& method = ctx->method();
  const std::string service = ServiceOf(method);
  std::string route_to;
  if (auto it = ctx->client_metadata().find(kRouteToKey); it != ctx->client_metadata().end()) {
    route_to = MetadataText(it->second);
  }
  const std::string target = route_to.empty() ? node_ : route_to;

  CallRecord record = GrpcCallRecord(*ctx, method);
  record.surface = "grpc-forward";
  record.node = node_;
  record.route_to = target;
  Plan plan;
  int64_t delay_ms = 0;
  if (auto port = registry_.RouteGrpc(target, service)) {
    plan.port = *port;
    if (auto fault = sim_.forward_faults().Take("grpc", target)) {
      delay_ms = fault->delay_ms;
      if (fault->code != 0) {
        plan.refuse = grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message);
      }
    }
    if (!plan.refuse) {
      plan.channel = channels_.Get(*port);
      record.upstream = commons::Sprintf("127.0.0.1:%d", static_cast<int>(*port));
    }
  } else if (!route_to.empty()) {
    plan.refuse = grpc::Status(
        grpc::StatusCode::UNAVAILABLE,
        known_(route_to) ? commons::Sprintf("node %q has no route for %s", route_to, service)
                         : commons::Sprintf("node %q is unknown", route_to));
  } else {
    plan.refuse = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                               commons::Sprintf("node %q has no route for %s", node_, service));
  }
  const uint64_t seq = sim_.Record(std::move(record), method);

  auto* call = new ForwardCall(sim_, ctx, node_, target, seq, std::move(plan));
  if (delay_ms > 0) {
    sim_.delayer().After(std::chrono::milliseconds(delay_ms), [call] { call->Start(); });
  } else {
    call->Start();
  }
  return call;
}

}  // namespace standins::platform
