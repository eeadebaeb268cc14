// Test helpers of shared delivery: a real file state store and registrar over a temporary folder,
// a splicer stand-in that writes pieces into the work file and hands them to the sender in a
// given order, and requesters that record what they receive.
#pragma once

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commons/io/file_at.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/clients/registrar_impl.h"
#include "p2p/client/storage/file/storage_testutil.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download::clients::testutil {

using common::pieces::kPieceSize;

// The bytes of piece `index` of a file of `fileSize` bytes: a fill that differs per piece, and
// the piece's number and the block's offset stamped every 4 KiB, so misplaced bytes show.
inline std::string PieceBytes(int64_t index, int64_t fileSize) {
  const int64_t start = index * kPieceSize;
  const int64_t length = std::max<int64_t>(0, std::min(kPieceSize, fileSize - start));
  std::string out(static_cast<size_t>(length), static_cast<char>('a' + index % 26));
  for (int64_t at = 0; at < length; at += 4096) {
    std::string stamp = std::to_string(index) + ":" + std::to_string(at) + ";";
    out.replace(static_cast<size_t>(at), std::min<size_t>(stamp.size(), length - at),
                stamp.substr(0, static_cast<size_t>(length - at)));
  }
  return out;
}

inline std::string FileBytes(int64_t fileSize) {
  std::string out;
  for (int64_t i = 0; i * kPieceSize < fileSize; ++i) out += PieceBytes(i, fileSize);
  return out;
}

inline int64_t PieceCount(int64_t fileSize) { return (fileSize + kPieceSize - 1) / kPieceSize; }

// A requester: keeps every piece handed to it (a reference, not a copy); fails the hand-off of
// piece `failAt` when set.
class RecordingClient {
 public:
  struct Piece {
    PieceData data;
    int64_t fileSize = 0;
    bool last = false;
  };

  explicit RecordingClient(int64_t failAt = -1) : failAt_(failAt) {}

  SendDownloadData Fn() {
    return [this](const PieceData& data, int64_t fileSize, bool last) -> commons::Status {
      std::lock_guard lock(mu_);
      if (static_cast<int64_t>(pieces_.size()) == failAt_)
        return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "client gone"));
      pieces_.push_back({data, fileSize, last});
      return {};
    };
  }
  std::vector<Piece> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  std::string Bytes() const {
    std::string out;
    for (const Piece& p : Pieces()) out.append(p.data.view());
    return out;
  }
  // The indices of the pieces handed over with "last".
  std::vector<size_t> LastFlags() const {
    std::vector<size_t> out;
    auto pieces = Pieces();
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].last) out.push_back(i);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;
  const int64_t failAt_;
};

// The work file as the sender reads it, noting which pieces were read back.
class CountingReader final : public commons::io::ReaderAt {
 public:
  explicit CountingReader(const commons::io::ReaderAt& inner) : inner_(inner) {}
  commons::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override {
    {
      std::lock_guard lock(mu_);
      pieces_.insert(offset / kPieceSize);
    }
    return inner_.ReadAt(buf, offset);
  }
  std::set<int64_t> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  const commons::io::ReaderAt& inner_;
  mutable std::mutex mu_;
  mutable std::set<int64_t> pieces_;
};

// The file state store with seams: a lookup error, and a hook run inside FinishDownloading.
class HookedStore final : public storage::file::BitfieldStorageService {
 public:
  explicit HookedStore(storage::file::BitfieldStorageServicePtr inner) : inner_(std::move(inner)) {}

  std::optional<commons::Error> lookupError;
  std::function<void()> beforeFinish;

  commons::Status ErrorDownloading(const commons::Context& ctx, const std::string& name) override {
    return inner_->ErrorDownloading(ctx, name);
  }
  bool FileFinished(const commons::Context& ctx, const std::string& name) override {
    return inner_->FileFinished(ctx, name);
  }
  commons::Result<storage::file::FileState> FileState(const commons::Context& ctx,
                                                      const std::string& name,
                                                      const std::string& path) override {
    return inner_->FileState(ctx, name, path);
  }
  commons::Result<std::optional<storage::file::FileState>> FileStateIfExist(
      const commons::Context& ctx, const std::string& name) override {
    if (lookupError) return commons::Unexpected(*lookupError);
    return inner_->FileStateIfExist(ctx, name);
  }
  std::pair<std::string, std::optional<storage::file::FileState>> FileStateIfExistByFilePath(
      const commons::Context& ctx, const std::string& path) override {
    return inner_->FileStateIfExistByFilePath(ctx, path);
  }
  commons::Status FinishDownloading(const commons::Context& ctx, const std::string& name,
                                    const std::string& path, std::span<const uint8_t> checksum,
                                    int64_t size) override {
    if (beforeFinish) beforeFinish();
    return inner_->FinishDownloading(ctx, name, path, checksum, size);
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(
      const commons::Context& ctx) override {
    return inner_->KnownFiles(ctx);
  }
  commons::Result<storage::file::FileState> RecalculateFileState(const commons::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& path) override {
    return inner_->RecalculateFileState(ctx, name, path);
  }
  commons::Status RemoveFileState(const commons::Context& ctx, const std::string& name) override {
    return inner_->RemoveFileState(ctx, name);
  }
  commons::Status SavePieceAvailable(const commons::Context& ctx, const std::string& name,
                                     const std::string& path, int64_t size, int index,
                                     std::span<const char> bytes) override {
    return inner_->SavePieceAvailable(ctx, name, path, size, index, bytes);
  }

 private:
  storage::file::BitfieldStorageServicePtr inner_;
};

// A registrar over a real file state store in a temporary folder.
class DeliveryFixture {
 public:
  explicit DeliveryFixture(int64_t heapPiecesCacheMax = 0) {
    config_ = config::NewService(folder.bearer,
                                 config::ClientConfigBuilder()
                                     .StateFilePath(folder.StatePath())
                                     .ClientsHeapPiecesCacheMax(heapPiecesCacheMax)
                                     .Build());
    store = std::make_shared<HookedStore>(folder.Open(config_));
    registrar = std::make_shared<DownloadingClientsRegistrarImpl>(std::make_shared<RegistrarCore>(
        config_, store, folder.bearer.GetLogger("downloading_clients_registrar")));
  }

  // The work file of `name`, under the folder's files/.
  std::string WorkPath(const std::string& name) const {
    return folder.root() + "/files/" + name + ".downloading";
  }

  Registration Register(RecordingClient& client, const std::string& name,
                        const std::string& address = "127.0.0.1:1000") {
    return registrar->RegisterClientForFile(commons::Context::Background(), client.Fn(), address,
                                            name, WorkPath(name));
  }

  storage::file::testutil::StoreFolder folder;
  std::shared_ptr<HookedStore> store;
  std::shared_ptr<DownloadingClientsRegistrarImpl> registrar;

 private:
  config::ServicePtr config_;
};

// Stands in for the splicer: writes each piece into the work file, records it in the state store
// when asked (FinishSavingFile needs the record) and hands it to the sender.
class SplicerStandIn {
 public:
  SplicerStandIn(DeliveryFixture& fixture, FilePiecesSenderPtr sender, std::string name,
                 int64_t fileSize)
      : fixture_(fixture), sender_(std::move(sender)), name_(std::move(name)), fileSize_(fileSize) {
    std::filesystem::create_directories(
        std::filesystem::path(fixture_.WorkPath(name_)).parent_path());
    auto file = commons::io::PositionalFile::Open(fixture_.WorkPath(name_), O_RDWR | O_CREAT);
    EXPECT_TRUE(file) << file.error().message();
    if (file) file_ = std::move(*file);
    reader_ = std::make_unique<CountingReader>(*file_);
  }

  // Returns SendPieceToClients' answer.
  commons::Status Deliver(int64_t index) {
    const auto ctx = commons::Context::Background();
    PieceEvent event;
    event.PieceNumber = index;
    std::string bytes = PieceBytes(index, fileSize_);
    if (buffers) {
      auto free = buffers->Acquire(ctx);
      EXPECT_TRUE(free);
      if (free) event.Content = std::move(*free);
    } else {
      event.Content = common::pieces::PieceBuffer::Allocate();
    }
    std::copy(bytes.begin(), bytes.end(), event.Content.data());
    event.Content.set_size(bytes.size());
    EXPECT_TRUE(sender_->SavePieceToFile(ctx, event, *file_));
    if (record) {
      EXPECT_TRUE(fixture_.store->SavePieceAvailable(ctx, name_, fixture_.WorkPath(name_),
                                                     fileSize_, static_cast<int>(index), bytes));
    }
    return sender_->SendPieceToClients(ctx, std::move(event), fileSize_, *reader_);
  }
  commons::Status Finish() {
    return sender_->FinishSavingFile(commons::Context::Background(), name_,
                                     fixture_.WorkPath(name_), std::vector<uint8_t>(32, 1),
                                     fileSize_);
  }
  // The pieces read back from the work file.
  std::set<int64_t> ReadBack() const { return reader_->Pieces(); }

  bool record = false;
  // Where the pieces' buffers come from; none: a buffer of their own each.
  std::shared_ptr<common::pieces::PieceBufferPool> buffers;

 private:
  DeliveryFixture& fixture_;
  FilePiecesSenderPtr sender_;
  std::string name_;
  int64_t fileSize_;
  std::unique_ptr<commons::io::PositionalFile> file_;
  std::unique_ptr<CountingReader> reader_;
};

}  // namespace p2p::client::peer::download::clients::testutil
