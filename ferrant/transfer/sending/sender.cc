#include "ferrant/transfer/sending/sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/traffic.h"
#include "ferrant/transfer/stream/stream.h"
#include "ferrant/transfer/txid.h"
#include "ferrant/utils/json_lenient.h"
#include "ferrant/utils/recover.h"
#include "platform/http/response_writer.h"
#include "tarvoskit/parallel/runner.h"

namespace ferrant::transfer {
namespace {

using commons::Errorf;
using commons::Sprintf;
using commons::Unexpected;

constexpr std::string_view kExistingPartsPath = "api/v1/existing/parts";
constexpr std::string_view kBulkUploadV1Path = "api/v1/bulk/upload/blob";
constexpr std::string_view kBulkUploadV2Path = "api/v2/bulk/upload/blob";
constexpr std::string_view kBlobUploadPath = "api/v1/upload/blob";

int64_t SizeOf(const blob::Part& p) { return p.End - p.Start; }

// The text form of a list, as "%v" prints one: [a b c].
template <class Range>
std::string ListText(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A head block, then the bytes of another stream.
class ConcatReader final : public commons::io::Reader {
 public:
  ConcatReader(std::string head, commons::io::ReaderPtr rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (offset_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - offset_);
      std::memcpy(buf.data(), head_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return rest_->Read(buf);
  }

 private:
  std::string head_;
  size_t offset_ = 0;
  commons::io::ReaderPtr rest_;
};

// Everything one Upload call shares with its batch tasks.
struct Transfer {
  commons::Context ctx;
  std::string txid;
  std::string targetUrl;
  std::string targetToken;
  std::string newChecksum;
  store::BlobStore* blobStore = nullptr;
  std::string path;
  commons::Channel<int64_t> progress;
  std::string targetVersion;
  std::string targetIp;
  httpclient::HttpClient* external = nullptr;
};

void PostProgress(Transfer& t, int64_t bytes) { (void)t.progress.Send(t.ctx, bytes); }

// Request 1: the parts the target already holds for the transaction. An unreadable reply keeps
// the id with an empty list, so everything is sent again.
commons::Result<std::vector<std::string>> getExistingParts(const Transfer& t) {
  httpclient::Request req;
  req.method = "GET";
  req.url = JoinTargetUrl(t.targetUrl, kExistingPartsPath);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", t.targetToken);
  req.headers.Set(kTxidHeader, t.txid);
  req.kind = httpclient::CallKind::kControl;
  auto resp = httpclient::InternalClient().Do(t.ctx, std::move(req), 0);
  if (!resp) {
    return Unexpected(Errorf("failed to get Target's existing parts: %w", resp.error()));
  }
  if (resp->status >= 400) {
    resp->body->Close();
    return Unexpected(Errorf(
        "failed to get Target's existing parts. Http request returned an error status code: %d",
        resp->status));
  }
  log::Debugf("Get existing parts for txid: %s response Status: %s", t.txid,
              platform::http::StatusLine(resp->status));
  auto body = utils::ReadJsonBody(*resp->body);
  resp->body->Close();
  if (!body) {
    log::Errorf("Failed to read Get Target's existing parts response");
    return std::vector<std::string>{};
  }
  std::vector<std::string> list;
  auto value = utils::ParseFirstJsonValue(*body);
  commons::Status decoded = value ? commons::Status{} : Unexpected(value.error());
  if (decoded && !value->is_null()) {
    decoded = utils::CheckJsonObject(*value, "GetExistingPartsResponse");
    if (decoded) {
      decoded = utils::ReadJsonStringList(*value, "parts_checksums",
                                          "GetExistingPartsResponse.parts_checksums", list);
    }
  }
  if (!decoded) {
    log::Errorf("Failed to Unmarshal Get Target's existing parts response: %v\n", decoded.error());
    return std::vector<std::string>{};
  }
  return list;
}

// Sends one request through a client and checks its status; the caller closes the reply.
commons::Result<httpclient::Response> send(const commons::Context& ctx,
                                           httpclient::HttpClient& client,
                                           httpclient::Request req) {
  auto resp = client.Do(ctx, std::move(req), 0);
  if (!resp) return Unexpected(Errorf("failed on http request: %w", resp.error()));
  if (resp->status >= 400) {
    resp->body->Close();
    return Unexpected(Errorf("http request returned an error status code: %d", resp->status));
  }
  return resp;
}

commons::Status sendBatch(Transfer& t, const Batch& batch) {
  log::Debugf("Sending part '%s'", batch.closedAt->Checksum);
  const bool trace = log::ServiceLogger()->IsTraceEnabled();

  std::vector<store::BlobPart> ranges;
  std::vector<int64_t> sizes;
  std::vector<std::string> checksums;
  std::vector<std::string> traced;
  ranges.reserve(batch.parts.size());
  sizes.reserve(batch.parts.size());
  checksums.reserve(batch.parts.size());
  int64_t bytes = 0;
  for (const auto& p : batch.parts) {
    ranges.push_back({p->Start, p->End});
    sizes.push_back(SizeOf(*p));
    checksums.push_back(p->Checksum);
    if (trace) traced.push_back(p->String());
    bytes += SizeOf(*p);
  }
  if (trace) log::Tracef("Sending: %s", ListText(traced));
  auto stream = t.blobStore->GetBinaryParts(t.ctx, t.newChecksum, ranges);
  if (!stream) {
    log::Errorf("Error when fetching parts from local blobstore %v", stream.error());
    return Unexpected(stream.error());
  }

  httpclient::Request req;
  req.method = "POST";
  req.headers.Set(kTxidHeader, t.txid);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.headers.Set("Authorization", t.targetToken);
  if (!t.targetVersion.empty()) {
    std::string head;
    try {
      nlohmann::ordered_json meta = nlohmann::ordered_json::object();
      meta["sizes"] = sizes;
      meta["checksums"] = checksums;
      meta["path"] = t.path;
      head = utils::DumpJson(meta);
    } catch (const std::exception& e) {
      log::Errorf("could not create metadata json");
      return Unexpected(Errorf("could not create metadata json: %s", e.what()));
    }
    req.url = JoinTargetUrl(t.targetUrl, kBulkUploadV2Path);
    req.headers.Set("X-Multi-Upload-Meta-Size", std::to_string(head.size()));
    req.body = std::make_unique<ConcatReader>(std::move(head), std::move(*stream));
  } else {
    req.url = JoinTargetUrl(t.targetUrl, kBulkUploadV1Path);
    req.headers.Set("X-Multi-Upload-Sizes", fmt::format("{}", fmt::join(sizes, ",")));
    req.headers.Set("X-Multi-Upload-Checksums", fmt::format("{}", fmt::join(checksums, ",")));
    req.headers.Set("X-Multi-Upload-Path", t.path);
    req.body = std::move(*stream);
  }
  // No declared length: the body streams from the store, so the request goes chunked.
  req.content_length = std::nullopt;

  auto resp = send(t.ctx, *t.external, std::move(req));
  if (!resp) return Unexpected(resp.error());
  log::Debugf("response Status:%s", platform::http::StatusLine(resp->status));
  resp->body->Close();

  PostProgress(t, bytes);
  log::SendTraffic(t.ctx, log::TrafficEvent{.Ctx = t.ctx,
                                            .Action = std::string(log::kTrafficDownload),
                                            .RemotePeerIp = t.targetIp,
                                            .Path = t.path,
                                            .BytesTransferred = bytes});
  return {};
}

// Request 3: the target rebuilds and stores the blob, and ends its streamed reply with a record.
commons::Status finishUpload(const Transfer& t, const blob::BlobInfo& newVersion,
                             const blob::BlobInfo& existingVersion) {
  log::Debugf("Starting to upload blob info: %s", newVersion.Checksum);
  nlohmann::ordered_json finish = nlohmann::ordered_json::object();
  finish["new_version_bi"] = blob::ToJsonValue(newVersion);
  finish["existing_version_bi"] = blob::ToJsonValue(existingVersion);
  finish["path"] = t.path;
  finish["delegate_token"] = "";
  std::string body = utils::DumpJson(finish);

  httpclient::Request req;
  req.method = "POST";
  req.url = JoinTargetUrl(t.targetUrl, kBlobUploadPath);
  req.headers.Set(kTxidHeader, t.txid);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", t.targetToken);
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<commons::io::StringReader>(std::move(body));
  req.kind = httpclient::CallKind::kSilentReply;

  auto resp = send(t.ctx, *t.external, std::move(req));
  if (!resp) return Unexpected(resp.error());
  BasicResp record;
  auto read = ReadChunkedStream(*resp->body, record);
  resp->body->Close();
  if (!read) {
    return Unexpected(Errorf("failed to consume chuncked response: %w", read.error()));
  }
  if (!record.Error.empty()) {
    return Unexpected(Errorf("http request returned an error %v\n", record.Error));
  }
  // A reply cut short by a proxy or a dying target can end cleanly before its final record; the
  // target always names its success, so silence is no success.
  if (record.Message.empty()) return Unexpected(Errorf("no final record from target"));
  log::Debugf("Finished to upload blob info. Response Body: %s", record.Message);
  return {};
}

}  // namespace

Config DefaultConfig() { return Config{}; }

std::string JoinTargetUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

commons::Result<std::string> GenerateTxId(std::string_view checksum) {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char text[256] = "no random bytes";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, text, sizeof text);
    }
    return Unexpected(Errorf("failed to generate uuid for upload transaction: %v\n", text));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string uuid;
  uuid.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    commons::crypto::primitives::AppendHex(uuid, {reinterpret_cast<const char*>(&b[i]), 1});
  }
  return Sprintf("%s-%s", checksum, uuid);
}

IpFromUrl GetIpFromUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    return {std::string(url), Errorf("parse %q: missing protocol scheme", url)};
  }
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return {std::string(url), Errorf("parse %q: missing ']' in host", url)};
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return {std::string(url), Errorf("parse %q: missing host", url)};

  std::string hostText(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(hostText.c_str(), nullptr, &hints, &found); rc != 0) {
    return {hostText, Errorf("lookup %s: %s", hostText, gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(found, freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return {text, {}};
  }
  return {hostText, Errorf("Unknown host %s", hostText)};
}

std::vector<Batch> CutBatches(const std::vector<blob::PartPtr>& parts, int64_t budget) {
  std::vector<Batch> batches;
  if (budget <= 0) {
    // The walk below would close an empty first batch; one part per batch instead.
    for (const auto& p : parts) batches.push_back(Batch{{p}, p});
    return batches;
  }
  int64_t counted = 0;
  Batch open;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    bool last = i + 1 == parts.size();
    if (counted < budget) {
      open.parts.push_back(part);
      if (!last) {
        counted += SizeOf(*part);
        continue;
      }
      open.closedAt = part;
      batches.push_back(std::move(open));
      break;
    }
    open.closedAt = part;
    batches.push_back(std::move(open));
    open = Batch{{part}, nullptr};
    counted = 0;
    if (last) {
      open.closedAt = part;
      batches.push_back(std::move(open));
    }
  }
  return batches;
}

UploadResult Upload(const commons::Context& ctx, std::string_view txid, std::string_view targetUrl,
                    std::string_view targetToken, const blob::BlobInfo& newVersion,
                    const blob::BlobInfo& existingVersion, store::BlobStore& blobStore,
                    std::string_view path, commons::Channel<int64_t> progress,
                    std::string_view targetVersion, int64_t budget, const Config& config) {
  UploadResult out;
  // Subtract sorts its receiver; work on a copy so the caller's record stays untouched.
  blob::Parts newParts = newVersion.Parts ? *newVersion.Parts : blob::Parts{};
  const blob::Parts existingParts = existingVersion.Parts ? *existingVersion.Parts : blob::Parts{};
  blob::Parts diff = newParts.Subtract(existingParts);
  std::vector<blob::PartPtr> toSend = std::move(diff.PartsList);

  log::Infof("Uploading to the following path: %s\n", path);
  log::Debugf("Number of new parts %d\n", newParts.PartsList.size());
  log::Debugf("Number of existing parts: %d\n", existingParts.PartsList.size());
  log::Infof("Number of diff parts: %d\n", toSend.size());

  // The bulk and finish requests need the external client, made by the registration with
  // Depotry; without it nothing could be sent, so fail before touching the target.
  auto external = httpclient::ExternalClient();
  if (!external) {
    out.txid = std::string(txid);
    out.status = Unexpected(Errorf("external HTTP client is not ready: %w", external.error()));
    return out;
  }

  Transfer t{.ctx = ctx,
             .txid = std::string(txid),
             .targetUrl = std::string(targetUrl),
             .targetToken = std::string(targetToken),
             .newChecksum = newVersion.Checksum,
             .blobStore = &blobStore,
             .path = std::string(path),
             .progress = progress,
             .targetVersion = std::string(targetVersion),
             .targetIp = {},
             .external = *external};

  bool haveTxid = false;
  if (!t.txid.empty()) {
    log::Infof("Resuming ferrant transaction: %s", t.txid);
    auto held = getExistingParts(t);
    if (held) {
      log::Debugf("Got existing parts: %s", ListText(*held));
      std::set<std::string, std::less<>> names(held->begin(), held->end());
      std::erase_if(toSend, [&](const blob::PartPtr& p) { return names.contains(p->Checksum); });
      haveTxid = true;
    } else {
      log::Warnf("Get existing parts failed with error: %v\n", held.error());
    }
  }
  if (!haveTxid) {
    auto made = GenerateTxId(newVersion.Checksum);
    if (!made) {
      out.status = Unexpected(Errorf("failed to generate new transaction id: %w", made.error()));
      return out;
    }
    t.txid = std::move(*made);
  }
  out.txid = t.txid;

  auto ip = GetIpFromUrl(targetUrl);
  if (ip.err) {
    log::Warnf("Failed to get IP from URL %s, using %s: %v\n", targetUrl, ip.ip, *ip.err);
  }
  t.targetIp = ip.ip;

  int64_t size = 0;
  if (!newParts.PartsList.empty()) size = newParts.PartsList.back()->End;
  int64_t toSendBytes = 0;
  for (const auto& p : toSend) toSendBytes += SizeOf(*p);
  int64_t initial = size - toSendBytes;
  PostProgress(t, initial);
  log::Debugf("Initial progress is: %d\n", initial);

  auto runner = tarvoskit::parallel::NewRunner(std::max(1, config.MaxParallelParts), 1, true);
  std::atomic<bool> producerFailed{false};
  std::thread producer([&] {
    try {
      for (auto& batch : CutBatches(toSend, budget)) {
        // After a failure the runner refuses further tasks; the walk simply goes on to the end.
        (void)runner->AddTask([&t, batch = std::move(batch)](int) -> commons::Status {
          if (auto sent = sendBatch(t, batch); !sent) {
            return Unexpected(
                Errorf("failed to upload part '%s': %w", batch.closedAt->Checksum, sent.error()));
          }
          return {};
        });
      }
    } catch (...) {
      utils::RecoverFromPanic();
      producerFailed = true;
      runner->Cancel();
    }
    runner->Done();
  });
  runner->Run();
  producer.join();

  auto errors = runner->Errors();
  if (!errors.empty()) {
    out.status = Unexpected(errors.begin()->second);
    return out;
  }
  if (producerFailed) {
    out.status = Unexpected(Errorf("failed to queue the part uploads"));
    return out;
  }

  if (auto finished = finishUpload(t, newVersion, existingVersion); !finished) {
    out.status = Unexpected(Errorf("failed to upload blob info: %w", finished.error()));
    return out;
  }
  out.size = size;
  return out;
}

}  // namespace ferrant::transfer
