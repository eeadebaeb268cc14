#include "p2p/client/peer/download/clients/registrar_impl.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/storage/file/file_state.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download::clients {

namespace {

using common::pieces::kPieceSize;

// A late client reads the bulk of its catch-up outside the sender lock and takes the lock only
// for the pieces handed out meanwhile, once they are this few.
constexpr int64_t kCatchUpUnderLockPieces = 4;

commons::Error FilePiecesSenderDeletedError() {
  return commons::Error(commons::kinds::kFailedPrecondition, "filePiecesSender already deleted");
}

// Reads piece `index` from `reader` into a buffer of its own; the end of the file is no error.
commons::Result<PieceData> ReadPieceAt(const commons::io::ReaderAt& reader, int64_t index) {
  auto buffer = common::pieces::PieceBuffer::Allocate();
  size_t got = 0;
  while (got < static_cast<size_t>(kPieceSize)) {
    auto n = reader.ReadAt(std::span<char>(buffer.data() + got, kPieceSize - got),
                           index * kPieceSize + static_cast<int64_t>(got));
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  buffer.set_size(got);
  return PieceData::FromBuffer(std::move(buffer));
}

}  // namespace

// ---- RegistrarCore ----

std::shared_ptr<FilePiecesSenderImpl> RegistrarCore::GetFilePiecesSender(
    const std::shared_ptr<RegistrarCore>& self, const std::string& depotryPath,
    const std::string& localFilePath) {
  std::lock_guard lock(addToMapMutex_);
  auto it = pathToFilePiecesSenderMap_.find(depotryPath);
  if (it != pathToFilePiecesSenderMap_.end()) {
    ++it->second.downloadingClientsCounter;
    return it->second.filePiecesSender;
  }
  auto sender = std::make_shared<FilePiecesSenderImpl>(self, depotryPath, localFilePath);
  pathToFilePiecesSenderMap_[depotryPath] = Meta{sender, 1};
  return sender;
}

bool RegistrarCore::DeletePiecesSenderOrDecrementClients(const commons::Context& ctx,
                                                         const FilePiecesSenderImpl& sender,
                                                         int n) {
  std::lock_guard lock(addToMapMutex_);
  auto it = pathToFilePiecesSenderMap_.find(sender.depotryPath());
  // A sender whose entry is gone (or replaced) is deleted already.
  if (it == pathToFilePiecesSenderMap_.end() || it->second.filePiecesSender.get() != &sender)
    return true;
  it->second.downloadingClientsCounter -= n;
  logger->Infofc(ctx,
                 "Decremented %d client/s from counter; current counter status: %d for %s", n,
                 it->second.downloadingClientsCounter, sender.id());
  if (it->second.downloadingClientsCounter > 0) return false;
  pathToFilePiecesSenderMap_.erase(it);
  logger->Warningfc(ctx, "Deleted %s", sender.id());
  return true;
}

void RegistrarCore::DeletePiecesSender(const commons::Context& ctx,
                                       const FilePiecesSenderImpl& sender) {
  std::lock_guard lock(addToMapMutex_);
  auto it = pathToFilePiecesSenderMap_.find(sender.depotryPath());
  if (it == pathToFilePiecesSenderMap_.end() || it->second.filePiecesSender.get() != &sender)
    return;
  logger->Infofc(ctx, "Deleting %s", sender.id());
  pathToFilePiecesSenderMap_.erase(it);
}

void RegistrarCore::Clear() {
  std::map<std::string, Meta> entries;
  {
    std::lock_guard lock(addToMapMutex_);
    entries.swap(pathToFilePiecesSenderMap_);
  }
}

std::optional<int> RegistrarCore::Counter(const std::string& depotryPath) const {
  std::lock_guard lock(addToMapMutex_);
  auto it = pathToFilePiecesSenderMap_.find(depotryPath);
  if (it == pathToFilePiecesSenderMap_.end()) return std::nullopt;
  return it->second.downloadingClientsCounter;
}

// ---- DownloadingClientsRegistrarImpl ----

Registration DownloadingClientsRegistrarImpl::RegisterClientForFile(
    const commons::Context& ctx, SendDownloadData sendData, const std::string& clientAddress,
    const std::string& depotryPath, const std::string& localFilePath) {
  auto sender = core_->GetFilePiecesSender(core_, depotryPath, localFilePath);
  core_->logger->Debugfc(ctx, "Registering a new downloading client %s on %s", clientAddress,
                         sender->id());
  return sender->RegisterClientForFile(ctx, std::move(sendData), clientAddress);
}

DownloadingClientsRegistrarPtr NewDownloadingClientsRegistrar(
    config::ServicePtr configService, storage::file::BitfieldStorageServicePtr bitfieldStorage,
    const common::LoggerBearer& bearer) {
  return std::make_shared<DownloadingClientsRegistrarImpl>(std::make_shared<RegistrarCore>(
      std::move(configService), std::move(bitfieldStorage),
      bearer.GetLogger("downloading_clients_registrar")));
}

// ---- FilePiecesSenderImpl ----

FilePiecesSenderImpl::FilePiecesSenderImpl(std::shared_ptr<RegistrarCore> registrar,
                                           std::string depotryPath, std::string localFilePath)
    : registrar_(std::move(registrar)),
      localFilePath_(std::move(localFilePath)),
      depotryPath_(std::move(depotryPath)),
      id_(commons::Sprintf("%s.%s->%s", "fps", depotryPath_, localFilePath_)),
      logger_(registrar_->logger) {
  downloadingClients_.reserve(8);
}

int64_t FilePiecesSenderImpl::CachedInHeap() const {
  std::lock_guard lock(addClientMutex_);
  return cachedInHeap_;
}
int64_t FilePiecesSenderImpl::NextPieceToSend() const {
  std::lock_guard lock(addClientMutex_);
  return nextPieceToSend_;
}
size_t FilePiecesSenderImpl::ClientCount() const {
  std::lock_guard lock(addClientMutex_);
  return downloadingClients_.size();
}
bool FilePiecesSenderImpl::Deleted() const {
  std::lock_guard lock(addClientMutex_);
  return deleted_;
}

void FilePiecesSenderImpl::ReleaseLocked(const commons::Context& ctx, int n) {
  if (deleted_) return;
  deleted_ = registrar_->DeletePiecesSenderOrDecrementClients(ctx, *this, n);
}

Registration FilePiecesSenderImpl::RegisterClientForFile(const commons::Context& ctx,
                                                         SendDownloadData sendData,
                                                         const std::string& clientAddress) {
  std::unique_lock lock(addClientMutex_);
  const bool first = firstClient_;
  const int serial = clientsSerialNumber_;
  // What the first critical section does on every way out, before any catch-up.
  firstClient_ = false;
  ++clientsSerialNumber_;

  ResultQueue results(1);
  auto fail = [&](commons::Error err) {
    (void)results.TrySend(Result{std::move(err), nullptr});
    return Registration{false, nullptr, results};
  };

  auto state = registrar_->bitfieldStorage->FileStateIfExist(ctx, depotryPath_);
  if (!state) {
    if (first) {
      DeleteSelfWithErrorLocked(ctx, state.error());
    } else {
      ReleaseLocked(ctx, 1);
    }
    return fail(state.error());
  }
  if (*state && (*state)->Status == storage::file::FileStatus::kFileStatusFinished) {
    ReleaseLocked(ctx, 1);
    return Registration{true, nullptr, std::nullopt};
  }
  if (deleted_) {
    if (!err_)
      logger_->Warningfc(ctx, "Client %s was mapped to a deleted %s", clientAddress, id_);
    return fail(err_ ? *err_ : FilePiecesSenderDeletedError());
  }

  auto client = std::make_shared<DownloadingClient>();
  client->sendData = std::move(sendData);
  client->resultChan = results;
  client->id = commons::Sprintf("%s#%d@%s", clientAddress, serial, id_);

  if (auto caught = CatchUpLocked(lock, ctx, *client); !caught) {
    logger_->Errorfc(ctx, "Client failed to catch up. %s: %v", client->id, caught.error());
    ReleaseLocked(ctx, 1);
    return fail(caught.error());
  }
  if (finalResult_) {
    // The download ended while this client caught up outside the lock: it has every piece that
    // was handed out, and gets the result the others got.
    (void)results.TrySend(*finalResult_);
  } else {
    downloadingClients_.push_back(client);
  }
  return Registration{false, first ? shared_from_this() : nullptr, results};
}

commons::Status FilePiecesSenderImpl::CatchUpLocked(std::unique_lock<std::mutex>& lock,
                                                    const commons::Context& ctx,
                                                    const DownloadingClient& client) {
  if (nextPieceToSend_ == 0) return {};
  const int64_t lastIndex = (fileSize_ + kPieceSize - 1) / kPieceSize - 1;
  logger_->Infofc(ctx, "Client is catching up to where we are (piece %d/%d): %s",
                  nextPieceToSend_ - 1, lastIndex, client.id);
  // Opened under the lock, so the pieces stay readable when the file is renamed meanwhile.
  auto file = commons::io::PositionalFile::Open(localFilePath_, O_RDONLY);
  if (!file)
    return commons::Unexpected(commons::Error(file.error().kind(),
                                              "failed to open file: " + file.error().message()));
  auto sendRange = [&](int64_t from, int64_t to, int64_t fileSize) -> commons::Status {
    const int64_t last = (fileSize + kPieceSize - 1) / kPieceSize - 1;
    for (int64_t index = from; index < to; ++index) {
      auto piece = ReadPieceAt(**file, index);
      if (!piece) return commons::Unexpected(piece.error());
      if (piece->empty() && fileSize > 0)
        return commons::Unexpected(
            commons::Errorf("work file %s ends before piece %d", localFilePath_, index));
      if (auto sent = client.sendData(*piece, fileSize, index == last); !sent) return sent;
    }
    return {};
  };
  int64_t sent = 0;
  for (;;) {
    const int64_t upto = nextPieceToSend_;
    const int64_t fileSize = fileSize_;
    if (upto - sent > kCatchUpUnderLockPieces && !finalResult_) {
      lock.unlock();
      auto status = sendRange(sent, upto, fileSize);
      lock.lock();
      if (!status) return status;
      sent = upto;
      continue;
    }
    return sendRange(sent, upto, fileSize);
  }
}

commons::Status FilePiecesSenderImpl::SavePieceToFile(const commons::Context&,
                                                      const PieceEvent& event,
                                                      commons::io::WriterAt& writer) {
  return writer.WriteAt(event.Content.bytes(), event.PieceNumber * kPieceSize);
}

commons::Status FilePiecesSenderImpl::SendPieceToClients(const commons::Context& ctx,
                                                         PieceEvent event, int64_t fileSize,
                                                         const commons::io::ReaderAt& reader) {
  std::lock_guard lock(addClientMutex_);
  fileSize_ = fileSize;
  HeapEntry entry{event.PieceNumber, std::move(event.OriginPeerId), event.PieceInfo, std::nullopt};
  // A piece that has to wait keeps its bytes only while its download has buffers to spare: the
  // workers must never wait for the buffers of pieces that wait for them.
  if (cachedInHeap_ < registrar_->configService->GetConfig()->GetClientsHeapPiecesCacheMax() &&
      (event.PieceNumber == nextPieceToSend_ || !event.Content.PoolRunsLow())) {
    entry.Content = PieceData::FromBuffer(std::move(event.Content));
    ++cachedInHeap_;
  }
  const int64_t pieceNumber = entry.PieceNumber;
  pieceHeap_.Push(std::move(entry));
  logger_->Debugfc(ctx,
                   "Pieces sender is assembling piece %d: %s; after push: next piece to send: %d, "
                   "top piece: %d, total pending pieces in the heap: %d, cached: %d",
                   pieceNumber, id_, nextPieceToSend_, pieceHeap_.Top().PieceNumber,
                   pieceHeap_.Len(), cachedInHeap_);

  while (pieceHeap_.Len() > 0 && pieceHeap_.Top().PieceNumber == nextPieceToSend_) {
    HeapEntry next = pieceHeap_.Pop();
    PieceData data;
    if (next.Content) {
      data = std::move(*next.Content);
      next.Content.reset();
      --cachedInHeap_;
    } else {
      auto read = ReadPieceAt(reader, next.PieceNumber);
      if (!read) {
        const int64_t failedPiece = next.PieceNumber;
        // The piece stays undelivered, waiting where it was.
        pieceHeap_.Push(std::move(next));
        return commons::Unexpected(commons::Error(
            read.error().kind(),
            commons::Sprintf("Error when attempting to read piece %d from stored file: %s",
                             failedPiece, read.error().message()),
            read.error()));
      }
      data = std::move(*read);
    }
    const bool last = fileSize_ <= (nextPieceToSend_ + 1) * kPieceSize;
    auto failed = SendDataToClientsLocked(ctx, next.PieceNumber, data, last);
    ++nextPieceToSend_;
    if (!failed.empty()) {
      if (auto dropped = DeleteClientsAndSelfIfLastClientsLocked(ctx, failed); !dropped)
        return dropped;
    }
  }
  return {};
}

std::vector<FilePiecesSenderImpl::ClientPtr> FilePiecesSenderImpl::SendDataToClientsLocked(
    const commons::Context& ctx, int64_t pieceNumber, const PieceData& data, bool last) {
  std::vector<ClientPtr> failed;
  for (const ClientPtr& client : downloadingClients_) {
    if (pieceNumber % 10 == 0) logger_->Debugfc(ctx, "Sending piece %d to %s", pieceNumber, client->id);
    auto sent = client->sendData(data, fileSize_, last);
    if (sent) continue;
    failed.push_back(client);
    logger_->Warningfc(ctx, "Failed sending piece %d to %s with error: %v", pieceNumber,
                       client->id, sent.error());
    (void)client->resultChan.TrySend(Result{sent.error(), nullptr});
  }
  return failed;
}

commons::Status FilePiecesSenderImpl::DeleteClientsAndSelfIfLastClientsLocked(
    const commons::Context& ctx, const std::vector<ClientPtr>& failed) {
  std::vector<std::string> ids;
  std::set<const DownloadingClient*> gone;
  for (const ClientPtr& c : failed) {
    ids.push_back(c->id);
    gone.insert(c.get());
  }
  logger_->Debugfc(ctx, "Deleting %d downloading clients: %v", failed.size(), ids);
  std::erase_if(downloadingClients_, [&](const ClientPtr& c) { return gone.contains(c.get()); });
  if (deleted_) return {};
  ReleaseLocked(ctx, static_cast<int>(failed.size()));
  if (!deleted_) return {};
  logger_->Debugfc(ctx, "All downloadingClients failed, attempting to delete sender and return error");
  return commons::Unexpected(commons::Error(commons::kinds::kUnknown,
                                            "all downloading clients failed sending pieces"));
}

void FilePiecesSenderImpl::DeleteSelfWithErrorLocked(const commons::Context& ctx,
                                                     std::optional<commons::Error> err) {
  if (deleted_) return;
  if (err) logger_->Warningfc(ctx, "Deleting pieces sender from registrar with error %v", *err);
  registrar_->DeletePiecesSender(ctx, *this);
  deleted_ = true;
  err_ = std::move(err);
}

commons::Status FilePiecesSenderImpl::FinishSavingFile(const commons::Context& ctx,
                                                       const std::string& depotryPath,
                                                       const std::string& workPath,
                                                       std::span<const uint8_t> checksum,
                                                       int64_t size) {
  std::lock_guard lock(addClientMutex_);
  logger_->Infofc(ctx, "Renaming and set state to Finish for %s", workPath);
  std::string finalPath = workPath;
  if (storage::file::IsDownloadingPath(finalPath))
    finalPath.resize(finalPath.size() - storage::file::kDownloadingSuffix.size());
  std::optional<commons::Error> err;
  if (std::rename(workPath.c_str(), finalPath.c_str()) != 0) {
    auto cause = commons::osutil::SysError("rename", workPath, errno);
    err = commons::Error(cause.kind(),
                         commons::Sprintf("could not rename fileRef %s from %s to %s: %+v",
                                          depotryPath, workPath, finalPath, cause),
                         cause);
  } else if (auto saved = registrar_->bitfieldStorage->FinishDownloading(ctx, depotryPath,
                                                                          finalPath, checksum, size);
             !saved) {
    (void)registrar_->bitfieldStorage->ErrorDownloading(ctx, depotryPath);
    err = commons::Error(saved.error().kind(),
                         commons::Sprintf("could not save file state to file for %s: %v",
                                          depotryPath, saved.error()),
                         saved.error());
  }
  DeleteSelfWithErrorLocked(ctx, err);
  if (err) return commons::Unexpected(*err);
  return {};
}

void FilePiecesSenderImpl::NotifyResultToClients(const commons::Context& ctx, Result result) {
  std::lock_guard lock(addClientMutex_);
  // A success whose pieces did not all reach the clients would end their answers short but
  // whole-looking: it is a failure for them.
  const int64_t pieces = (fileSize_ + kPieceSize - 1) / kPieceSize;
  if (!result.Err && nextPieceToSend_ < pieces) {
    result.Err = commons::Errorf(
        "download of %s ended with %d of its %d pieces handed to the clients", id_,
        nextPieceToSend_, pieces);
  }
  logger_->Debugfc(ctx, "Notifying all %d clients of error %v", downloadingClients_.size(),
                   result.Err);
  for (const ClientPtr& client : downloadingClients_) {
    logger_->Debugfc(ctx, "Notifying client of result %v: %v", result, client->id);
    (void)client->resultChan.TrySend(result);
  }
  // Each client gets exactly one result: none may come after this one.
  downloadingClients_.clear();
  finalResult_ = std::move(result);
  DeleteSelfWithErrorLocked(ctx, std::nullopt);
}

}  // namespace p2p::client::peer::download::clients
