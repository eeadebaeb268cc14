#include "p2p/client/handler/consumer/file_consumer_handler.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/server_call/grpc_server_call.h"
#include "access/client/traceid_appender/call_metadata.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "p2p/common/join/find_ip.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/common/protocols/file_consumer.grpc.pb.h"
#include "p2p/common/rpc/status.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::client::handler::consumer {
namespace {

namespace pb = com::tarvos::p2p::v1::client;
namespace auth = p2p::common::authentication;
using access_client::server_call::ServerCall;
using peer::download::send::SendContentFunc;

struct Collaborators {
  commons::log::LoggerPtr logger;
  peer::download::send::ServicePtr downloadSend;
  key::ServicePtr keys;
  auth::CommonAuthServicePtr auth;
};

// The code of a refused target survives the service's wrapping of the engine's error only along
// its causes; every other error keeps the code of its own kind.
grpc::Status StatusOf(const commons::Error& err) {
  if (&err.kind() == &commons::kinds::kUnknown && err.Is(commons::kinds::kInvalidArgument)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.message());
  }
  return p2p::common::rpc::ToGrpcStatus(err);
}

using Reactor = grpc::ServerWriteReactor<pb::DownloadResponse>;

// One Download call: what its task, the service's sink task and the gRPC reactor share. One
// message is in flight at a time: Write starts it and waits for its completion (or the call's
// end) on the sink task. Once the call is finished the reactor is gone and Write refuses, also
// for a sink that the service would call late.
class CallState {
 public:
  CallState(Reactor& reactor, grpc::CallbackServerContext& call, pb::DownloadRequest request)
      : call_(call, ServerCall::kHook),
        request_(std::move(request)),
        peer_(p2p::common::join::FindIp(call.peer())),
        reactor_(&reactor) {}

  const commons::Context& context() const { return call_.context(); }
  const pb::DownloadRequest& request() const { return request_; }
  const commons::Result<std::string>& peer() const { return peer_; }
  void Cancelled() const { call_.Cancelled(); }

  commons::Status Write(std::string_view data) {
    {
      std::lock_guard ops(opsMu_);
      {
        std::lock_guard lock(mu_);
        if (broken_ || reactor_ == nullptr) return Ended();
        message_.set_data(data.data(), data.size());
        writing_ = true;
      }
      reactor_->StartWrite(&message_);
    }
    auto ended = context().OnDone([this] {
      std::lock_guard lock(mu_);
      done_.notify_all();
    });
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !writing_ || context().Err().has_value(); });
    // A write still in flight keeps the message: it is not touched again, the call being over.
    if (writing_ || broken_) {
      broken_ = true;
      return Ended();
    }
    return {};
  }

  void WriteDone(bool ok) {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) broken_ = true;
    done_.notify_all();
  }

  // The last use of the reactor: gRPC deletes it once the call is finished.
  void Finish(const grpc::Status& status) {
    std::lock_guard ops(opsMu_);
    if (reactor_ == nullptr) return;
    std::exchange(reactor_, nullptr)->Finish(status);
  }

 private:
  static tl::unexpected<commons::Error> Ended() {
    return commons::Unexpected(commons::Errorf("the consumer's stream has ended"));
  }

  ServerCall call_;
  const pb::DownloadRequest request_;
  const commons::Result<std::string> peer_;

  std::mutex opsMu_;  // over reactor_ and the start of each write
  Reactor* reactor_;
  std::mutex mu_;  // over the write in flight
  std::condition_variable done_;
  pb::DownloadResponse message_;
  bool writing_ = false;
  bool broken_ = false;
};

commons::Status Download(const Collaborators& with, CallState& state, const SendContentFunc& sink) {
  const commons::Context& ctx = state.context();
  const std::string fileName = p2p::common::sanitize_wrapper::Path(state.request().filename());
  std::string clientAddress;
  if (state.peer()) {
    clientAddress = *state.peer();
  } else {
    clientAddress = std::string(kUnknownRpcClient);
    with.logger->Warningfc(ctx, "Download of %s from a caller without a network address (%v)",
                           fileName, state.peer().error());
  }
  commons::Context outgoing = with.keys->AttachTokenToContext(ctx);
  if (access_client::traceid_appender::IncomingValues(ctx, auth::kUserAuthKey).empty()) {
    return commons::Unexpected(commons::Errorf("error when extracting context metadata"));
  }
  if (auto ok = with.auth->AssertDownloadPathMatchToken(ctx, fileName); !ok) return ok;
  outgoing = auth::ExtractAndAppendToOutgoingContext(ctx, outgoing, auth::kUserAuthKey);
  outgoing = p2p::common::packagetype::NewContext(outgoing, p2p::common::packagetype::kGeneric);
  return with.downloadSend->DownloadFromPeersAndSendToClient(
      outgoing, clientAddress, fileName, state.request().target(), sink, /*reportTraffic=*/true);
}

class DownloadReactor final : public Reactor {
 public:
  DownloadReactor(std::shared_ptr<const Collaborators> with, grpc::CallbackServerContext& call,
                  const pb::DownloadRequest& request)
      : state_(std::make_shared<CallState>(*this, call, request)) {
    // The download blocks until the file is out, so it runs on a task of its own rather than on
    // gRPC's thread; the reactor takes the writes and the finish whenever they come.
    commons::SpawnDetached([with = std::move(with), state = state_] {
      SendContentFunc sink = [state](const peer::download::clients::PieceData& piece, int64_t) {
        return state->Write(piece.view());
      };
      commons::Status result = Download(*with, *state, sink);
      if (!result) {
        with->logger->Debugfc(state->context(), "Download of %s ended: %v",
                              state->request().filename(), result.error());
      }
      state->Finish(result ? grpc::Status::OK : StatusOf(result.error()));
    });
  }

  void OnWriteDone(bool ok) override { state_->WriteDone(ok); }
  void OnCancel() override { state_->Cancelled(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<CallState> state_;
};

class FileConsumerHandler final : public pb::ConsumerResource::CallbackService {
 public:
  explicit FileConsumerHandler(std::shared_ptr<const Collaborators> with)
      : with_(std::move(with)) {}

  grpc::ServerWriteReactor<pb::DownloadResponse>* Download(
      grpc::CallbackServerContext* call, const pb::DownloadRequest* request) override {
    return new DownloadReactor(with_, *call, *request);
  }

 private:
  std::shared_ptr<const Collaborators> with_;
};

}  // namespace

std::unique_ptr<ConsumerResourceServer> NewFileConsumerResource(
    const commons::Context&, const p2p::common::LoggerBearer& bearer,
    peer::download::send::ServicePtr downloadSendService, key::ServicePtr keyService,
    p2p::common::authentication::CommonAuthServicePtr authService) {
  auto with = std::make_shared<const Collaborators>(
      Collaborators{bearer.GetLogger("file_handler"), std::move(downloadSendService),
                    std::move(keyService), std::move(authService)});
  return std::make_unique<FileConsumerHandler>(std::move(with));
}

}  // namespace p2p::client::handler::consumer
