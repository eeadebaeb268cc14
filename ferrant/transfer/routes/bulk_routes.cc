#include "ferrant/transfer/routes/bulk_routes.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/traffic.h"
#include "ferrant/transfer/receiving/part_receiver.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/transfer/receiving/tx_lock.h"
#include "ferrant/transfer/txid.h"

namespace ferrant::transfer {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// The id of the request, or 400 answered and nothing.
std::optional<std::string> CheckTxid(const Request& r, ResponseWriter& w) {
  std::string id = r.HeaderValue(kTxidHeader);
  if (id.empty()) {
    log::Errorf("Transaction ID header missing from request. url: %s", r.Target());
    w.SetStatus(400);
    return std::nullopt;
  }
  if (auto valid = assertTxid(id); !valid) {
    log::Errorf("Refused transaction ID header of request %s: %v", r.Target(), valid.error());
    w.SetStatus(400);
    return std::nullopt;
  }
  return id;
}

void PostTraffic(const TransferService& svc, std::string peer, std::string path, int64_t bytes) {
  log::SendTraffic(svc.ctx, log::TrafficEvent{.Ctx = svc.ctx,
                                              .Action = std::string(log::kTrafficUpload),
                                              .RemotePeerIp = std::move(peer),
                                              .Path = std::move(path),
                                              .BytesTransferred = bytes});
}

// The common part of both versions; returns the status to answer.
int multiPartsUpload(Request& r, const TransferService& svc, const std::string& id,
                     const std::vector<std::string>& checksums, const std::vector<int64_t>& sizes,
                     const std::string& path) {
  if (auto valid = ValidateBulkLists(sizes, checksums); !valid) {
    log::Errorf("Refused part upload request of transaction %s: %v", id, valid.error());
    return 400;
  }
  std::string peer = GetRemoteClientIp(r);

  // Shared with the other uploads of the transaction, for the whole request: a finish call waits
  // until the parts are in, and the clean-up leaves the folder alone meanwhile.
  auto shared = svc.txLocks->LockShared(id);
  std::string folder = TxFolderPath(svc.txDir, id);
  if (auto made = EnsureTxFolder(folder); !made) {
    log::Errorf("Error on creating temp dir: %v\n", made.error());
    log::Errorf("Error while creating transaction directory: %v", made.error());
    return 500;
  }

  PartReceiver receiver(id, folder);
  int64_t stored = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto got = receiver.Receive(r.Body(), sizes[i], checksums[i]);
    if (!got) {
      log::Errorf("Error on part upload: %v", got.error());
      if (stored > 0) PostTraffic(svc, std::move(peer), path, stored);
      return 500;
    }
    stored += *got;
  }
  PostTraffic(svc, std::move(peer), path, stored);
  return 200;
}

// Reads exactly `size` bytes of the body, growing the text as bytes arrive, so that a declared
// length costs nothing until it is sent.
commons::Result<std::string> ReadHead(commons::io::Reader& body, int64_t size) {
  std::string head;
  while (static_cast<int64_t>(head.size()) < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - static_cast<int64_t>(head.size()),
                                                        static_cast<int64_t>(kBulkChunkSize)));
    size_t at = head.size();
    head.resize(at + want);
    auto n = body.Read(std::span<char>(head.data() + at, want));
    if (!n) return commons::Unexpected(n.error());
    head.resize(at + *n);
    if (*n == 0) {
      return commons::Unexpected(
          commons::Errorf("unexpected EOF: head of %d bytes ended after %d", size, head.size()));
    }
  }
  return head;
}

}  // namespace

platform::http::Handler OnBulkPartUpload(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    auto id = CheckTxid(r, w);
    if (!id) return;
    std::string sizesText = r.HeaderValue(kMultiUploadSizesHeader);
    auto sizes = ParseSizesHeader(sizesText);
    if (!sizes) {
      log::Errorf("error parsing %s value: %s: %v", kMultiUploadSizesHeader, sizesText,
                  sizes.error());
      w.SetStatus(400);
      return;
    }
    auto checksums = SplitChecksumsHeader(r.HeaderValue(kMultiUploadChecksumsHeader));
    std::string path = r.HeaderValue(kMultiUploadPathHeader);
    log::Infof("%d Parts are uploading for: %s", sizes->size(), path);
    w.SetStatus(multiPartsUpload(r, *svc, *id, checksums, *sizes, path));
  };
}

platform::http::Handler OnBulkPartUploadV2(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    auto id = CheckTxid(r, w);
    if (!id) return;
    std::string sizeText = r.HeaderValue(kMultiUploadMetaSizeHeader);
    auto size = ParseSizesHeader(sizeText);
    if (!size || size->size() != 1) {
      log::Errorf("error parsing %s value: %s", kMultiUploadMetaSizeHeader, sizeText);
      w.SetStatus(400);
      return;
    }
    int64_t metaSize = size->front();
    if (metaSize > kMaxBulkMetaSize) {
      log::Errorf("error parsing %s value: %s: head longer than %d bytes",
                  kMultiUploadMetaSizeHeader, sizeText, kMaxBulkMetaSize);
      w.SetStatus(400);
      return;
    }
    auto head = ReadHead(r.Body(), metaSize);
    if (!head) {
      log::Errorf("Error reading bulk upload meta of transaction %s: %v", *id, head.error());
      w.SetStatus(500);
      return;
    }
    auto meta = DecodeBulkUploadMeta(*head);
    head->clear();
    head->shrink_to_fit();  // the parts may take long; the head is not needed for them
    if (!meta) {
      log::Errorf("Error decoding bulk upload meta of transaction %s: %v", *id, meta.error());
      w.SetStatus(meta.error().Is(kBadBulkRequest) ? 400 : 500);
      return;
    }
    log::Infof("%d Parts are uploading for %s", meta->Sizes.size(), meta->Path);
    w.SetStatus(multiPartsUpload(r, *svc, *id, meta->Checksums, meta->Sizes, meta->Path));
  };
}

}  // namespace ferrant::transfer
