// Both blob stores against real boundaries: FileBlobStore over a temporary folder, DepotryBlobStore
// over depotry-sim through the real internal HTTP client.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/config/depo_config.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/store/blob_store.h"
#include "standins/testing/depotry_sim.h"

namespace ferrant::store {
namespace {

namespace fs = std::filesystem;
using blob::testing::CapturingLogger;
using blob::testing::RandomBytes;
using blob::testing::WriteFile;
using commons::Context;
using nlohmann::json;
using standins::testing::DepotrySim;

commons::Result<std::string> ReadAll(ReadCloser& r) {
  return commons::io::ReadAll(r, {.chunk = 100000});
}

std::string Hex(std::span<const uint8_t> bytes) {
  return commons::crypto::primitives::HexEncode(
      {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

class BlobStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    root_ = sim_->process().root() / "ferrant";
    fs::create_directories(root_ / "blobs");
    connFile_ = root_ / "ferrant.depotry.yaml";
    WriteConnectionFile(sim_->token());
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
    httpclient::ResetClientsForTest();
    httpclient::InitInternalClient(false, 0);
    depo_ = config::NewFileBasedDepoConfig(connFile_.string());
    dpst_ = NewDepotryBlobStore(*depo_, httpclient::InternalClient());
    fs_ = NewFileBlobStore((root_ / "blobs").string());
  }
  void TearDown() override {
    dpst_.reset();
    httpclient::ResetClientsForTest();
    log::SetServiceLogger(previous_);
  }

  void WriteConnectionFile(const std::string& token) {
    std::ofstream(connFile_, std::ios::trunc)
        << "baseUrl: " << sim_->base_url() << "\naccessToken: " << token << "\ndepoNodeId: n1\n";
  }
  json Journal() {
    auto j = sim_->Journal();
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : json::array();
  }
  // Method, raw target and status of every request since the last reset.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& e : Journal()) {
      out.push_back(e.value("method", "") + " " + e.value("target", "") + " " +
                    std::to_string(e.value("status", 0)));
    }
    return out;
  }
  bool Logged(commons::log::Level level, std::string_view text) const {
    for (const auto& l : logger_->Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // The same bytes in both stores; gives their checksum.
  std::string PutInBoth(const std::string& repoPath, const std::string& bytes) {
    auto sha = sim_->PutBlob(repoPath, bytes);
    EXPECT_TRUE(sha) << sha.error().message();
    WriteFile(root_ / "blobs" / *sha, bytes);
    EXPECT_TRUE(sim_->Reset());
    return *sha;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<DepotrySim> sim_;
  fs::path root_, connFile_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
  config::DepoConfigPtr depo_;
  BlobStorePtr dpst_, fs_;
};

TEST_F(BlobStoresTest, BothStoresGiveTheSameBytes) {
  const std::string blob = RandomBytes(100, 1);
  const std::string sha = PutInBoth("libs/a/b.bin", blob);
  struct Case {
    std::string name;
    std::vector<BlobPart> parts;
    std::string want;
  } cases[] = {
      {"two ranges back to back", {{10, 20}, {0, 5}}, blob.substr(10, 10) + blob.substr(0, 5)},
      {"past the end", {{90, 200}, {0, 2}}, blob.substr(90) + blob.substr(0, 2)},
      {"three ranges",
       {{0, 1}, {99, 100}, {50, 60}},
       blob.substr(0, 1) + blob[99] + blob.substr(50, 10)},
  };
  for (auto* store : {fs_.get(), dpst_.get()}) {
    SCOPED_TRACE(store == fs_.get() ? "fs" : "dpst");
    auto whole = store->GetBinary(ctx_, sha);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(ReadAll(**whole).value_or("<error>"), blob);
    for (const auto& c : cases) {
      auto r = store->GetBinaryPartsByPathOrChecksum(ctx_, sha, "libs/a/b.bin", c.parts);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(ReadAll(**r).value_or("<error>"), c.want) << c.name;
      EXPECT_TRUE((*r)->Close());
    }
  }
}

TEST_F(BlobStoresTest, MalformedChecksumsAreRefusedBeforeAnyRequestOrFile) {
  fs::path local = root_ / "local.bin";
  WriteFile(local, "x");
  // A file that a path-like checksum would reach.
  WriteFile(root_ / "secret", "secret");
  const std::string chars60(60, 'a');
  for (const std::string& bad :
       {std::string("../secret"), std::string("a/b"), chars60 + "/../", chars60 + "..aa",
        std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    for (auto* store : {fs_.get(), dpst_.get()}) {
      auto check = [&](const commons::Error& e) {
        EXPECT_TRUE(e.Is(kBadChecksum)) << bad << ": " << e.message();
      };
      if (auto r = store->GetBinary(ctx_, bad); !r)
        check(r.error());
      else
        ADD_FAILURE() << bad;
      if (auto r = store->GetBinaryParts(ctx_, bad, std::vector<BlobPart>{{0, 1}}); !r) {
        check(r.error());
      } else {
        ADD_FAILURE() << bad;
      }
      auto s = store->StoreBinary(ctx_, bad, "libs/x", local.string(), SourceFile::kKeep);
      if (!s)
        check(s.error());
      else
        ADD_FAILURE() << bad;
    }
  }
  EXPECT_TRUE(Journal().empty()) << Journal().dump();
  EXPECT_EQ(fs::directory_iterator(root_ / "blobs"), fs::directory_iterator());
}

TEST_F(BlobStoresTest, StaleTokenIsReloadedOnce) {
  const std::string blob = RandomBytes(1000, 2);
  const std::string sha = PutInBoth("libs/a/b.bin", blob);

  ASSERT_TRUE(sim_->Configure({{"token", "fresh"}}));
  WriteConnectionFile("fresh");
  auto r = dpst_->GetBinary(ctx_, sha);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(**r).value_or("<error>"), blob);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"GET /api/binary/services/file/" + sha + " 401",
                                      "GET /api/binary/services/file/" + sha + " 200"}));
  EXPECT_TRUE(Logged(commons::log::Level::kWarn,
                     "Request was not authorized (status 401).\ntrying to refresh access token "
                     "before aborting..."));
  EXPECT_TRUE(Logged(commons::log::Level::kInfo, "Token was reloaded successfully"));

  // An upload that goes through the reload sends the whole file again.
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(sim_->Configure({{"token", "fresher"}}));
  WriteConnectionFile("fresher");
  const std::string upload = RandomBytes(3 << 20, 3);
  fs::path local = root_ / "upload.bin";
  WriteFile(local, upload);
  auto s = dpst_->StoreBinary(ctx_, commons::crypto::primitives::Sha256Hex(upload), "libs/up/c.bin",
                              local.string(), SourceFile::kHandOver);
  ASSERT_TRUE(s) << s.error().message();
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u) << journal.dump();
  EXPECT_EQ(journal[0].value("status", 0), 401);
  EXPECT_EQ(journal[1].value("status", 0), 201);
  EXPECT_EQ(journal[1].value("body_length", int64_t{0}), static_cast<int64_t>(upload.size()));
  EXPECT_EQ(journal[1].value("body_sha256", ""), commons::crypto::primitives::Sha256Hex(upload));
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->value("libs/up/c.bin", ""), commons::crypto::primitives::Sha256Hex(upload))
      << index->dump();
  EXPECT_TRUE(fs::exists(local)) << "Depotry's store never takes the local file";
}

TEST_F(BlobStoresTest, ReloadThatDoesNotHelpFails) {
  const std::string sha = PutInBoth("libs/a/b.bin", "abc");
  ASSERT_TRUE(sim_->Configure({{"token", "other"}}));
  auto r = dpst_->GetBinary(ctx_, sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "can't get binary from blob store: depotry blob store request: failed with status: 401");
  EXPECT_EQ(Journal().size(), 2u);
  EXPECT_TRUE(Logged(commons::log::Level::kError,
                     "Reloading the token didn't help. request is still unauthorized"));
  EXPECT_FALSE(Logged(commons::log::Level::kInfo, "Token was reloaded successfully"));

  // A connection file that cannot be read ends it after the first request.
  ASSERT_TRUE(sim_->Reset());
  fs::remove(connFile_);
  auto p = dpst_->GetBinaryParts(ctx_, sha, std::vector<BlobPart>{{0, 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("can't Get Binary parts blob store: Failed to reload depotry "
                                      "config from file\ncan't load depotry config from file ",
                                      0),
            0u)
      << p.error().message();
  EXPECT_EQ(Journal().size(), 1u);
}

TEST_F(BlobStoresTest, FileInfoHasOnePieceRecordPerTwoMebibytes) {
  using p2p::common::pieces::CalcCrc32;
  using p2p::common::pieces::kPieceSize;
  for (int64_t size : {int64_t{0}, kPieceSize, kPieceSize + 1}) {
    SCOPED_TRACE(size);
    const std::string blob = RandomBytes(static_cast<size_t>(size), 4);
    const std::string path = "libs/f/" + std::to_string(size) + ".bin";
    const std::string sha = PutInBoth(path, blob);
    std::vector<std::pair<int, std::string>> seen;
    auto info = dpst_->FileInfoByPath(ctx_, path,
                                      [&](std::span<const uint8_t> fileSha, int n,
                                          const p2p::common::pieces::MetaPiece& meta, std::string bytes) {
                                        EXPECT_EQ(Hex(fileSha), sha);
                                        EXPECT_EQ(meta.Size, static_cast<int64_t>(bytes.size()));
                                        seen.emplace_back(n, std::move(bytes));
                                      });
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_NE(*info, nullptr);
    EXPECT_EQ((*info)->Size, size);
    EXPECT_EQ(Hex((*info)->Checksum), sha);
    const size_t pieces = static_cast<size_t>((size + kPieceSize - 1) / kPieceSize);
    ASSERT_EQ((*info)->Pieces.size(), pieces);
    ASSERT_EQ(seen.size(), pieces);
    for (size_t i = 0; i < pieces; ++i) {
      const std::string want = blob.substr(i * kPieceSize, kPieceSize);
      EXPECT_EQ(seen[i].first, static_cast<int>(i));
      EXPECT_EQ(seen[i].second, want);
      const auto& meta = (*info)->Pieces.at(static_cast<int>(i));
      EXPECT_EQ(meta.Size, static_cast<int64_t>(want.size()));
      EXPECT_EQ(meta.Checksum, p2p::common::pieces::Crc32Bytes(CalcCrc32(want)));
    }
    if (size == kPieceSize + 1) {
      EXPECT_EQ((*info)->Pieces.at(1).Size, 1);
      EXPECT_EQ((*info)->Pieces.at(1).Checksum,
                p2p::common::pieces::Crc32Bytes(CalcCrc32(std::string_view(&blob.back(), 1))));
    }
    // The blob is read even when the record says it is empty.
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /api/storage/" + path + " 200");
    EXPECT_EQ(requests[1], "GET /api/binary/services/file/" + sha + " 200");
  }
}

// The processor gets each piece's buffer to keep or to leave; a left buffer is read into again,
// which must never show in the pieces it kept. A reply cut in the middle of the blob fails.
TEST_F(BlobStoresTest, PiecesKeptByTheProcessorStayIntactAndACutBlobFails) {
  using p2p::common::pieces::kPieceSize;
  const std::string blob = RandomBytes(static_cast<size_t>(3 * kPieceSize + 7), 6);
  const std::string sha = PutInBoth("libs/k/keep.bin", blob);
  auto piece = [&](size_t n) { return blob.substr(n * kPieceSize, kPieceSize); };

  std::map<int, std::string> kept;
  std::vector<int> seen;
  auto keepEven = [&](std::span<const uint8_t>, int n, const p2p::common::pieces::MetaPiece&,
                      std::string&& bytes) {
    seen.push_back(n);
    EXPECT_EQ(bytes, piece(static_cast<size_t>(n))) << n;
    if (n % 2 == 0) kept.emplace(n, std::move(bytes));
  };
  auto info = dpst_->FileInfoByPath(ctx_, "libs/k/keep.bin", keepEven);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->Pieces.size(), 4u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(0), piece(0));
  EXPECT_EQ(kept.at(2), piece(2));

  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/api/binary/services/file/" + sha},
                              {"drop_after_bytes", kPieceSize + 100},
                              {"count", 1}}));
  seen.clear();
  kept.clear();
  info = dpst_->FileInfoByPath(ctx_, "libs/k/keep.bin", keepEven);
  EXPECT_FALSE(info) << "a blob cut short of its length is no file information";
  EXPECT_EQ(seen, std::vector<int>{0});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at(0), piece(0));
}

TEST_F(BlobStoresTest, StorageRecordIsNotTrusted) {
  const std::string blob = RandomBytes(static_cast<size_t>(p2p::common::pieces::kPieceSize) + 10, 5);
  const std::string sha = PutInBoth("libs/s/short.bin", blob);
  auto record = [&](const std::string& size) {
    return json{{"size", size}, {"checksums", {{"sha256", sha}}}}.dump();
  };
  auto fault = [&](int status, const std::string& body) {
    ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                                {"path", "/api/storage/libs/s/short.bin"},
                                {"status", status},
                                {"body", body},
                                {"count", 1}}));
  };

  // A blob shorter than its record says: the pieces that exist, and no error.
  fault(200, record("9000000"));
  auto info = dpst_->FileInfoByPath(ctx_, "libs/s/short.bin", nullptr);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->Size, 9000000);
  EXPECT_EQ((*info)->Pieces.size(), 2u);
  EXPECT_EQ((*info)->Pieces.at(1).Size, 10);
  EXPECT_TRUE(Logged(commons::log::Level::kDebug,
                     "Finished with EOF and with less pieces in the cache than expected 2"));

  // Record without size: nothing read beyond what it states.
  fault(200, json{{"checksums", {{"sha256", sha}}}}.dump());
  info = dpst_->FileInfoByPath(ctx_, "libs/s/short.bin", nullptr);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->Size, 0);
  EXPECT_TRUE((*info)->Pieces.empty());

  for (const std::string& body :
       {record("-1"), record("12abc"), record(""), std::string("<html>"), json{{"size", 5}}.dump(),
        json{{"size", "5"}, {"checksums", {{"sha256", "../x"}}}}.dump()}) {
    fault(200, body);
    auto bad = dpst_->FileInfoByPath(ctx_, "libs/s/short.bin", nullptr);
    if (body == record("")) {
      EXPECT_TRUE(bad) << "an empty size means 0";
      continue;
    }
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().Is(kBadStorageReply)) << body << ": " << bad.error().message();
  }

  auto missing = dpst_->FileInfoByPath(ctx_, "libs/s/none.bin", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "can't get file info from depotry: depotry blob store request: failed with status: 404");
  EXPECT_TRUE(missing.error().Is(commons::kinds::kNotFound));
}

TEST_F(BlobStoresTest, RepositoryPathsAreCheckedAndEncoded) {
  fs::path local = root_ / "local.bin";
  const std::string bytes = "jar bytes";
  WriteFile(local, bytes);
  const std::string sha = commons::crypto::primitives::Sha256Hex(bytes);
  for (std::string_view bad : {"repo/../api/x", "repo//x", "repo/./x", "repo/a\\b", ""}) {
    auto s = dpst_->StoreBinary(ctx_, sha, bad, local.string(), SourceFile::kKeep);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(kBadRepoPath)) << bad;
    auto info = dpst_->FileInfoByPath(ctx_, bad, nullptr);
    ASSERT_FALSE(info) << bad;
    EXPECT_TRUE(info.error().Is(kBadRepoPath)) << bad;
  }
  EXPECT_TRUE(Journal().empty()) << Journal().dump();

  for (auto [path, target] :
       {std::pair{"repo/dir/a b#c%.jar", "/repo/dir/a%20b%23c%25.jar"},
        std::pair{"/libs/org/x/1.0/x-1.0.jar", "/libs/org/x/1.0/x-1.0.jar"}}) {
    ASSERT_TRUE(sim_->Reset());
    auto s = dpst_->StoreBinary(ctx_, sha, path, local.string(), SourceFile::kKeep);
    ASSERT_TRUE(s) << s.error().message();
    auto info = dpst_->FileInfoByPath(ctx_, path, nullptr);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)->Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{std::string("PUT ") + target + " 201",
                                        std::string("GET /api/storage") + target + " 200",
                                        "GET /api/binary/services/file/" + sha + " 200"}));
    auto index = sim_->Index();
    ASSERT_TRUE(index);
    std::string key(path);
    if (key.front() == '/') key.erase(0, 1);
    EXPECT_EQ(index->value(key, ""), sha) << index->dump();
  }
}

}  // namespace
}  // namespace ferrant::store
