// The registrar and its senders. Private to clients/ and its tests, which read the counters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/clients/file_pieces_sender.h"
#include "p2p/client/util/pieces_heap.h"

namespace p2p::client::peer::download::clients {

class FilePiecesSenderImpl;

// The map and its lock, shared by the registrar and its senders (a sender may outlive the
// registrar object that made it).
class RegistrarCore {
 public:
  RegistrarCore(config::ServicePtr configService,
                storage::file::BitfieldStorageServicePtr bitfieldStorage,
                commons::log::LoggerPtr logger)
      : configService(std::move(configService)),
        bitfieldStorage(std::move(bitfieldStorage)),
        logger(std::move(logger)) {}

  // The path's sender with its counter raised by one, or a new one with counter 1.
  std::shared_ptr<FilePiecesSenderImpl> GetFilePiecesSender(
      const std::shared_ptr<RegistrarCore>& self, const std::string& depotryPath,
      const std::string& localFilePath);
  // Releases n registrations of the sender; true when that removed its entry.
  bool DeletePiecesSenderOrDecrementClients(const commons::Context& ctx,
                                            const FilePiecesSenderImpl& sender, int n);
  // Removes the sender's entry whatever its counter.
  void DeletePiecesSender(const commons::Context& ctx, const FilePiecesSenderImpl& sender);
  // Breaks the map's references to its senders.
  void Clear();
  // The entry's counter; none without an entry.
  std::optional<int> Counter(const std::string& depotryPath) const;

  const config::ServicePtr configService;
  const storage::file::BitfieldStorageServicePtr bitfieldStorage;
  const commons::log::LoggerPtr logger;

 private:
  struct Meta {
    std::shared_ptr<FilePiecesSenderImpl> filePiecesSender;
    int downloadingClientsCounter = 0;
  };
  mutable std::mutex addToMapMutex_;
  std::map<std::string, Meta> pathToFilePiecesSenderMap_;
};

class FilePiecesSenderImpl final : public FilePiecesSender,
                                   public std::enable_shared_from_this<FilePiecesSenderImpl> {
 public:
  FilePiecesSenderImpl(std::shared_ptr<RegistrarCore> registrar, std::string depotryPath,
                       std::string localFilePath);

  commons::Status FinishSavingFile(const commons::Context& ctx, const std::string& depotryPath,
                                   const std::string& workPath, std::span<const uint8_t> checksum,
                                   int64_t size) override;
  void NotifyResultToClients(const commons::Context& ctx, Result result) override;
  commons::Status SavePieceToFile(const commons::Context& ctx, const PieceEvent& event,
                                  commons::io::WriterAt& writer) override;
  commons::Status SendPieceToClients(const commons::Context& ctx, PieceEvent event,
                                     int64_t fileSize,
                                     const commons::io::ReaderAt& reader) override;

  Registration RegisterClientForFile(const commons::Context& ctx, SendDownloadData sendData,
                                     const std::string& clientAddress);

  const std::string& id() const { return id_; }
  const std::string& depotryPath() const { return depotryPath_; }
  // For tests.
  int64_t CachedInHeap() const;
  int64_t NextPieceToSend() const;
  size_t ClientCount() const;
  bool Deleted() const;

 private:
  struct DownloadingClient {
    SendDownloadData sendData;
    ResultQueue resultChan{1};
    std::string id;
  };
  using ClientPtr = std::shared_ptr<DownloadingClient>;
  // A waiting piece; its bytes only when they were kept in memory.
  struct HeapEntry {
    int64_t PieceNumber = 0;
    std::string OriginPeerId;
    common::model::stats::PieceInfo PieceInfo;
    std::optional<PieceData> Content;
  };

  commons::Status CatchUpLocked(std::unique_lock<std::mutex>& lock, const commons::Context& ctx,
                                const DownloadingClient& client);
  std::vector<ClientPtr> SendDataToClientsLocked(const commons::Context& ctx, int64_t pieceNumber,
                                                 const PieceData& data, bool last);
  commons::Status DeleteClientsAndSelfIfLastClientsLocked(const commons::Context& ctx,
                                                          const std::vector<ClientPtr>& failed);
  void DeleteSelfWithErrorLocked(const commons::Context& ctx, std::optional<commons::Error> err);
  void ReleaseLocked(const commons::Context& ctx, int n);

  const std::shared_ptr<RegistrarCore> registrar_;
  const std::string localFilePath_;
  const std::string depotryPath_;
  const std::string id_;
  const commons::log::LoggerPtr logger_;

  mutable std::mutex addClientMutex_;  // the sender lock
  std::vector<ClientPtr> downloadingClients_;
  util::PiecesHeap<HeapEntry> pieceHeap_;
  int64_t nextPieceToSend_ = 0;
  int64_t fileSize_ = 0;
  int clientsSerialNumber_ = 0;
  bool deleted_ = false;
  std::optional<commons::Error> err_;
  bool firstClient_ = true;
  int64_t cachedInHeap_ = 0;
  // The final result, once NotifyResultToClients has run: a client that was still catching up
  // outside the lock takes it instead of joining the list.
  std::optional<Result> finalResult_;
};

class DownloadingClientsRegistrarImpl final : public DownloadingClientsRegistrar {
 public:
  explicit DownloadingClientsRegistrarImpl(std::shared_ptr<RegistrarCore> core)
      : core_(std::move(core)) {}
  ~DownloadingClientsRegistrarImpl() override { core_->Clear(); }

  Registration RegisterClientForFile(const commons::Context& ctx, SendDownloadData sendData,
                                     const std::string& clientAddress,
                                     const std::string& depotryPath,
                                     const std::string& localFilePath) override;

  // For tests: the path's counter, none without an entry.
  std::optional<int> Counter(const std::string& depotryPath) const {
    return core_->Counter(depotryPath);
  }

 private:
  const std::shared_ptr<RegistrarCore> core_;
};

}  // namespace p2p::client::peer::download::clients
