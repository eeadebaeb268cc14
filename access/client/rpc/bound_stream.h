// A server-streaming gRPC call bound to a context: it waits for the connection to become ready,
// carries the context's deadline and outgoing metadata, is cancelled when the context ends, and,
// when abandoned before its end, is cancelled and drained. Receive errors are StreamRecvError's.
//
//   auto stream = OpenBoundStream<Item>(ctx, stub, [&](grpc::ClientContext* call) {
//     return stub->Method(call, request);
//   }, "failed to open the ... stream");
//   while (auto item = (*stream)->Recv()) { ... }
//
// Includes gRPC: for the .cc files that make the calls only.
//
// Thread safety: one stream is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_stream_error.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::rpc {

template <class Item>
class BoundStream {
 public:
  explicit BoundStream(commons::Context streamCtx) : ctx(std::move(streamCtx)) {}
  ~BoundStream() {
    if (!reader || finished) return;
    call.TryCancel();
    Item drained;
    while (reader->Read(&drained)) {
    }
    (void)reader->Finish();
  }
  BoundStream(const BoundStream&) = delete;
  BoundStream& operator=(const BoundStream&) = delete;

  // The next item, or the stream's end (kEndOfStream) or status as an error.
  commons::Result<Item> Recv() {
    Item item;
    if (reader->Read(&item)) return item;
    finished = true;
    return commons::Unexpected(StreamRecvError(reader->Finish(), ctx));
  }

  // Declared in destruction order: the reader before the registration, the registration before
  // the call it cancels, the call before what keeps its channel (the stub).
  std::shared_ptr<const void> keepAlive;
  commons::Context ctx;
  grpc::ClientContext call;
  PreparedCall cancelOnDone;
  std::unique_ptr<grpc::ClientReader<Item>> reader;
  bool finished = false;
};

// Prepares the call under `ctx` and starts it through `open`; `keepAlive` (the stub) lives as
// long as the stream. `failure` is the error's text when gRPC hands out no reader.
template <class Item, class Open>
commons::Result<std::unique_ptr<BoundStream<Item>>> OpenBoundStream(
    commons::Context ctx, std::shared_ptr<const void> keepAlive, Open&& open,
    const std::string& failure) {
  auto stream = std::make_unique<BoundStream<Item>>(std::move(ctx));
  stream->keepAlive = std::move(keepAlive);
  stream->call.set_wait_for_ready(true);
  stream->cancelOnDone = PrepareClientContext(stream->ctx, stream->call);
  stream->reader = std::forward<Open>(open)(&stream->call);
  if (!stream->reader) {
    return commons::Unexpected(commons::Error(commons::kinds::kInternal, failure));
  }
  return stream;
}

// A stream of `Interface` (whose Recv returns commons::Result<Event>) over a bound stream of
// wire messages, each turned into an event by `convert`.
template <class Interface, class Item, class Convert>
class ConvertedStream final : public Interface {
 public:
  ConvertedStream(std::unique_ptr<BoundStream<Item>> stream, Convert convert)
      : stream_(std::move(stream)), convert_(std::move(convert)) {}

  decltype(std::declval<Interface&>().Recv()) Recv() override {
    auto item = stream_->Recv();
    if (!item) return commons::Unexpected(item.error());
    return convert_(*item);
  }

 private:
  std::unique_ptr<BoundStream<Item>> stream_;
  Convert convert_;
};

// OpenBoundStream, with the stream handed out as an `Interface` whose events `convert` makes.
template <class Interface, class Item, class Open, class Convert>
commons::Result<std::unique_ptr<Interface>> OpenConvertedStream(
    commons::Context ctx, std::shared_ptr<const void> keepAlive, Open&& open,
    const std::string& failure, Convert convert) {
  auto stream = OpenBoundStream<Item>(std::move(ctx), std::move(keepAlive),
                                      std::forward<Open>(open), failure);
  if (!stream) return commons::Unexpected(stream.error());
  return std::unique_ptr<Interface>(std::make_unique<ConvertedStream<Interface, Item, Convert>>(
      std::move(*stream), std::move(convert)));
}

}  // namespace access_client::rpc
