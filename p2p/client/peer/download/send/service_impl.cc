#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"
#include "p2p/client/peer/download/send/service.h"

namespace p2p::client::peer::download::send {

namespace {

// One queue item: one piece for the requester.
struct DataContainer {
  clients::PieceData content;
  bool finished = false;
  int64_t fileSize = 0;
};

// Ends the call's child context and waits for its sink task on every way out of the call, so the
// sink never outlives the objects of the caller that it writes to.
class SinkTask {
 public:
  SinkTask(commons::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~SinkTask() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Start(std::function<void()> fn) { thread_ = std::thread(std::move(fn)); }

 private:
  commons::CancelFunc cancel_;
  std::thread thread_;
};

class ServiceImpl final : public Service {
 public:
  ServiceImpl(DownloadServicePtr downloadService, commons::log::LoggerPtr logger,
              size_t dataChannelSize)
      : downloadService_(std::move(downloadService)),
        dataChannelSize_(dataChannelSize),
        logger_(std::move(logger)) {}

  commons::Status DownloadFromPeersAndSendToClient(const commons::Context& ctx,
                                                   const std::string& clientAddress,
                                                   const std::string& path,
                                                   const std::string& target, SendContentFunc sink,
                                                   bool reportTraffic) override {
    auto [child, cancel] = commons::WithCancel(ctx);
    SinkTask task(cancel);

    // generateAsyncSendData: the result queue, the requester's queue, the sink task and the
    // hand-off the engine calls under the file's sender lock.
    commons::Channel<std::optional<commons::Error>> results(1);
    commons::Channel<DataContainer> data(dataChannelSize_);
    task.Start([this, child = child, data, results, &sink, &clientAddress, &path] {
      RunSink(child, data, results, sink, clientAddress, path);
    });
    clients::SendDownloadData handOff = [child = child, data](const clients::PieceData& piece,
                                                               int64_t fileSize,
                                                               bool last) -> commons::Status {
      // A requester that is gone must not hold up the file: the sender drops it on this error.
      if (auto err = child.Err()) return commons::Unexpected(*err);
      return data.Send(child, DataContainer{piece, last, fileSize});
    };

    logger_->Debugfc(ctx, "Processing a download for %s", path);
    clients::Result outcome = downloadService_->DownloadFromPeers(ctx, clientAddress, path, target,
                                                                  std::move(handOff),
                                                                  reportTraffic);
    if (outcome.Err) {
      return commons::Unexpected(Wrap(*outcome.Err, "error while downloading file %s for client %s: %+v",
                                      path, clientAddress));
    }
    logger_->Debugfc(ctx, "Finished to download file %s, now waiting to finish sending data to client %s...",
                     path, clientAddress);
    // The engine hands off nothing more: a download that handed off no piece (an empty file)
    // ends the sink here, with no result of its own.
    data.Close();
    auto sent = results.Recv(commons::Context::Background());
    if (sent && *sent) {
      return commons::Unexpected(Wrap(**sent, "error while sending downloaded file %s for client %s: %+v",
                                      path, clientAddress));
    }
    logger_->Debugfc(ctx, "Finished downloading file %s and sending data to client %s successfully",
                     path, clientAddress);
    return {};
  }

 private:
  // Writes the queued pieces out at the requester's pace; always puts one result.
  void RunSink(const commons::Context& child, const commons::Channel<DataContainer>& data,
               const commons::Channel<std::optional<commons::Error>>& results,
               const SendContentFunc& sink, const std::string& clientAddress,
               const std::string& path) {
    std::optional<commons::Error> kept;
    for (;;) {
      // A requester that is gone gets nothing more, also from what waits in its queue.
      auto item = child.Done() ? commons::Result<DataContainer>(commons::Unexpected(*child.Err()))
                               : data.Recv(child);
      if (!item) {
        if (item.error().Is(commons::kinds::kChannelClosed)) {
          (void)results.TrySend(kept);
          return;
        }
        logger_->Warningfc(child, "Context is done before finished writing file %s to client %s",
                           path, clientAddress);
        (void)results.TrySend(std::optional<commons::Error>(item.error()));
        return;
      }
      if (!kept) {
        auto start = std::chrono::steady_clock::now();
        auto written = sink(item->content, item->fileSize);
        logger_->Debugfc(child, "Sending %d bytes to user in %v. done %v. Client is %s and file is %s",
                         item->content.size(), std::chrono::steady_clock::now() - start,
                         item->finished, clientAddress, path);
        if (!written) {
          logger_->Warningfc(child, "Failed to send data of file %s to client %s with error: %v",
                             path, clientAddress, written.error());
          kept = written.error();
        }
      }
      // After a failed write the queue is still emptied, so the shared download never waits on
      // a requester that is gone.
      if (item->finished) {
        (void)results.TrySend(kept);
        return;
      }
    }
  }

  static commons::Error Wrap(const commons::Error& cause, std::string_view format,
                             const std::string& path, const std::string& clientAddress) {
    return commons::Error(cause.kind(), commons::Sprintf(format, path, clientAddress, cause),
                          cause);
  }

  const DownloadServicePtr downloadService_;
  const size_t dataChannelSize_;
  const commons::log::LoggerPtr logger_;
};

}  // namespace

ServicePtr NewService(DownloadServicePtr downloadService, const common::LoggerBearer& bearer,
                      size_t dataChannelSize) {
  return std::make_shared<ServiceImpl>(std::move(downloadService),
                                       bearer.GetLogger("download_and_send"), dataChannelSize);
}

}  // namespace p2p::client::peer::download::send
