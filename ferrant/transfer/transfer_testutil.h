// Test support of the transfer routes: blobs cut into parts and their BlobInfos, an HTTP server
// on 127.0.0.1 for a test's own handlers, and a fake target ferrant that reads what a sender posts
// to it, checks each part's bytes against its checksum, records every request and answers as the
// test tells it. The byte and file helpers of blob_testutil.h are here under this namespace too.
//
// Thread safety: the fake target's handlers run on the server's connection threads; the
// behaviour switches are set before the requests they govern, and Requests() is a snapshot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/crypto/primitives.h"
#include "commons/http/header/header.h"
#include "commons/io/reader.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/parts.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace ferrant::transfer::testing {

using blob::testing::ListFolder;
using blob::testing::RandomBytes;
using blob::testing::ReadFile;
using blob::testing::Sha;
using blob::testing::WriteFile;

// The BlobInfo of `data` cut into blocks of `block` bytes (the last may be shorter).
inline blob::BlobInfo FixedInfo(std::string_view data, int64_t block) {
  blob::BlobInfo info;
  info.Checksum = commons::crypto::primitives::Sha256Hex(data);
  info.Parts = std::make_shared<blob::Parts>();
  for (int64_t start = 0; start < static_cast<int64_t>(data.size()); start += block) {
    int64_t end = std::min<int64_t>(start + block, static_cast<int64_t>(data.size()));
    info.Parts->AddPart(
        blob::MakePart(commons::crypto::primitives::Sha256Hex(data.substr(
                           static_cast<size_t>(start), static_cast<size_t>(end - start))),
                       start, end));
  }
  return info;
}

// A blob and its BlobInfo.
struct Version {
  std::string bytes;
  blob::BlobInfo info;

  std::string Piece(size_t i) const {
    const auto& p = info.Parts->PartsList[i];
    return bytes.substr(static_cast<size_t>(p->Start), static_cast<size_t>(p->End - p->Start));
  }
  const std::string& Sum(size_t i) const { return info.Parts->PartsList[i]->Checksum; }
};

// The pieces back to back, one part each.
inline Version Cut(const std::vector<std::string>& pieces) {
  Version v;
  v.info.Parts = std::make_shared<blob::Parts>();
  for (const auto& piece : pieces) {
    int64_t start = static_cast<int64_t>(v.bytes.size());
    v.bytes += piece;
    v.info.Parts->AddPart(blob::MakePart(Sha(piece), start, static_cast<int64_t>(v.bytes.size())));
  }
  v.info.Checksum = Sha(v.bytes);
  return v;
}

// An HTTP server on 127.0.0.1 at a port the kernel chose, serving `router` on a thread of its own
// until the object goes.
class LocalServer {
 public:
  explicit LocalServer(std::shared_ptr<platform::http::Router> router)
      : server_(platform::http::NewServer({.host = "127.0.0.1", .port = 0},
                                          platform::http::AsHandler(std::move(router)))) {
    if (auto s = server_->Start(); !s) ADD_FAILURE() << s.error().message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LocalServer() {
    server_->Shutdown();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const { return server_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  platform::http::ServerPtr server_;
  std::thread thread_;
};

inline std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The part lists a bulk upload declares: in its head (v2) or in its headers (v1).
struct BulkLists {
  std::vector<int64_t> sizes;
  std::vector<std::string> checksums;
  std::string path;  // the head's
};

inline BulkLists ListsOfHead(std::string_view head) {
  BulkLists out;
  auto meta = nlohmann::json::parse(head, nullptr, false);
  if (meta.is_object()) {
    out.sizes = meta.value("sizes", std::vector<int64_t>{});
    out.checksums = meta.value("checksums", std::vector<std::string>{});
    out.path = meta.value("path", std::string());
  }
  return out;
}

inline BulkLists ListsOfHeaders(const platform::http::Request& r) {
  BulkLists out;
  for (auto& s : SplitComma(r.HeaderValue("X-Multi-Upload-Sizes")))
    out.sizes.push_back(std::stoll(s));
  out.checksums = SplitComma(r.HeaderValue("X-Multi-Upload-Checksums"));
  return out;
}

// What the fake target saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  commons::http::header::Header headers;
  int64_t contentLength = 0;  // -1: chunked
  // Bulk uploads: the part lists of the headers (v1) or the head (v2), and the head's path.
  std::vector<int64_t> sizes;
  std::vector<std::string> checksums;
  std::string metaPath;
  bool partsMatch = true;  // every part's bytes hash to its checksum
  // Other requests: the body.
  std::string body;
};

class FakeTarget {
 public:
  // Status of the n-th bulk upload (0-based, in arrival order).
  std::function<int(int n)> bulkStatus = [](int) { return 200; };
  int existingStatus = 200;
  std::string existingBody = R"({"parts_checksums":null})";
  int finishStatus = 200;
  // The finish reply's streamed body; `cutFinish` breaks the connection after it instead of
  // ending the body.
  std::string finishBody = R"({"message":"Successfully stored file"})";
  bool cutFinish = false;
  // Where a target may go quiet: called before a bulk upload's body is read ("bulk"), before the
  // finish reply's head ("finish") and between that head and its record ("finish body").
  std::function<void(std::string_view where)> quiet = [](std::string_view) {};

  FakeTarget() {
    auto router = std::make_shared<platform::http::Router>();
    (void)router->Handle("/api/v1/bulk/upload/blob",
                         [this](auto& r, auto& w) { Bulk(r, w, false); });
    (void)router->Handle("/api/v2/bulk/upload/blob",
                         [this](auto& r, auto& w) { Bulk(r, w, true); });
    (void)router->Handle("/api/v1/existing/parts", [this](auto& r, auto& w) {
      Record(r, {});
      w.SetStatus(existingStatus);
      (void)w.Write(existingBody);
    });
    (void)router->Handle("/api/v1/upload/blob", [this](auto& r, auto& w) { Finish(r, w); });
    router->SetNotFound([this](auto& r, auto& w) {
      Record(r, {});
      platform::http::NotFound(r, w);
    });
    server_ = std::make_unique<LocalServer>(std::move(router));
  }

  std::string url() const { return server_->url(); }

  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> Requests(std::string_view pathPrefix) const {
    std::vector<SeenRequest> out;
    for (auto& r : Requests()) {
      if (r.path.starts_with(pathPrefix)) out.push_back(r);
    }
    return out;
  }
  std::vector<SeenRequest> Bulks() const {
    std::vector<SeenRequest> out;
    for (auto& r : Requests()) {
      if (r.path.ends_with("/bulk/upload/blob")) out.push_back(r);
    }
    return out;
  }

 private:
  void Record(platform::http::Request& r, SeenRequest seen) {
    seen.method = r.Method();
    seen.path = r.Path();
    seen.headers = r.Headers();
    seen.contentLength = r.ContentLength();
    if (seen.sizes.empty() && seen.checksums.empty()) {
      auto body = commons::io::ReadAll(r.Body());
      if (body) seen.body = *body;
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }

  void Bulk(platform::http::Request& r, platform::http::ResponseWriter& w, bool v2) {
    quiet("bulk");
    int n;
    {
      std::lock_guard lock(mu_);
      n = bulks_++;
    }
    BulkLists lists;
    if (v2) {
      std::string head(std::stoul(r.HeaderValue("X-Multi-Upload-Meta-Size")), '\0');
      (void)commons::io::ReadFull(r.Body(), head);
      lists = ListsOfHead(head);
    } else {
      lists = ListsOfHeaders(r);
    }
    SeenRequest seen;
    seen.sizes = std::move(lists.sizes);
    seen.checksums = std::move(lists.checksums);
    seen.metaPath = std::move(lists.path);
    seen.partsMatch = seen.sizes.size() == seen.checksums.size();
    for (size_t i = 0; i < seen.sizes.size(); ++i) {
      std::string bytes(static_cast<size_t>(seen.sizes[i]), '\0');
      auto got = commons::io::ReadFull(r.Body(), bytes);
      if (!got || *got != bytes.size() ||
          (i < seen.checksums.size() &&
           commons::crypto::primitives::Sha256Hex(bytes) != seen.checksums[i])) {
        seen.partsMatch = false;
      }
    }
    char extra;
    auto more = r.Body().Read(std::span<char>(&extra, 1));
    if (!more || *more != 0) seen.partsMatch = false;
    Record(r, std::move(seen));
    w.SetStatus(bulkStatus(n));
    (void)w.Write("");
  }

  void Finish(platform::http::Request& r, platform::http::ResponseWriter& w) {
    Record(r, {});
    quiet("finish");
    if (finishStatus != 200) {
      w.SetStatus(finishStatus);
      (void)w.Write("");
      return;
    }
    (void)w.WriteHeader(200);
    (void)w.Flush();
    quiet("finish body");
    (void)w.WriteChunk(finishBody);
    (void)w.Flush();
    // The server cuts a reply whose handler throws after the header left.
    if (cutFinish) throw std::runtime_error("cut");
  }

  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int bulks_ = 0;
  // Last, so that it stops before what its handlers touch goes.
  std::unique_ptr<LocalServer> server_;
};

}  // namespace ferrant::transfer::testing
