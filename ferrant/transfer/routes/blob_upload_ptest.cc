// The blob upload route through the real ferrant program: the "fs" store over its blob folder,
// and the "dpst" store against depotry-sim. Part files of earlier bulk uploads are put into the
// transaction folder directly.
#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "ferrant/blob/parts.h"
#include "ferrant/transfer/routes/blob_upload.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using testing::Cut;
using testing::ListFolder;
using testing::RandomBytes;
using testing::ReadFile;
using testing::Sha;
using ::testing::UnorderedElementsAre;
using testing::Version;
using testing::WriteFile;

const std::string kStored = R"({"message":"Successfully stored file"})";
const std::string kNotAssembled = R"({"error":"Failed to assemble file"})";
const std::string kNotStored = R"({"error":"Failed to store file on blob upload request"})";

std::string TxId(int n) {
  return std::string(64, 'c') + commons::Sprintf("-%08x-0000-4000-8000-000000000000", n);
}

std::string Body(const Version& next, const Version& existing, std::string path = "libs/a.bin") {
  FinishUploadRequest req;
  req.NewVersionBi = next.info;
  req.ExistingVersionBi = existing.info;
  req.Path = std::move(path);
  return ToJson(req);
}

// What a blob upload call received, in arrival order.
struct Reply {
  long status = 0;
  std::string body;
  bool headersSeen = false;
  size_t bodyBytesAtHeaders = 0;
  std::string error;
};

struct CallState {
  Reply reply;
  // False hangs up at once.
  std::function<bool()> onHeaders;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" && !state->reply.headersSeen) {
    state->reply.headersSeen = true;
    state->reply.bodyBytesAtHeaders = state->reply.body.size();
    if (state->onHeaders && !state->onHeaders()) return 0;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<CallState*>(user)->reply.body.append(data, size * n);
  return size * n;
}

// POSTs to the route and records when the header block ended; `onHeaders` runs right then, on
// the calling thread, before any body byte is taken.
Reply Call(const FerrantProcess& f, const std::string& txid, const std::string& body,
           std::function<bool()> onHeaders = nullptr) {
  CallState state{{}, std::move(onHeaders)};
  CURL* h = curl_easy_init();
  std::string url = f.base_url() + "/api/v1/upload/blob";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("X-Tvcop-Txid: " + txid).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) state.reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &state.reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return state.reply;
}

class BlobUploadProcessTest : public ::testing::Test {
 protected:
  void Launch(std::string storeType) {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    FerrantOptions options;
    options.depotry_base_url = sim_->base_url();
    options.blob_store_type = std::move(storeType);
    auto f = FerrantProcess::Start(std::move(options));
    ASSERT_TRUE(f) << f.error().message();
    f_ = std::move(*f);
    ASSERT_TRUE(f_->WaitReady()) << f_->Output();
  }

  fs::path Folder(const std::string& id) const { return f_->TxDir() / id; }
  void Upload(const std::string& id, std::string_view piece) const {
    fs::create_directories(Folder(id));
    WriteFile(Folder(id) / Sha(piece), piece);
  }
  void PutFs(const Version& v) const { WriteFile(f_->BlobStoreDir() / v.info.Checksum, v.bytes); }

  std::unique_ptr<DepotrySim> sim_;
  std::unique_ptr<FerrantProcess> f_;
};

TEST_F(BlobUploadProcessTest, EveryPartSharedIsStoredAndTheFolderRemoved) {
  Launch("fs");
  auto a = RandomBytes(1'500'000, 1), b = RandomBytes(1'000'000, 2), c = RandomBytes(700'000, 3);
  Version existing = Cut({a, b, c});
  Version next = Cut({c, a, b, c});
  PutFs(existing);
  const std::string id = TxId(1);

  Reply reply = Call(*f_, id, Body(next, existing));
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.headersSeen);
  EXPECT_EQ(reply.bodyBytesAtHeaders, 0u);
  EXPECT_EQ(reply.body, kStored);
  EXPECT_FALSE(fs::exists(Folder(id)));
  EXPECT_TRUE(ReadFile(f_->BlobStoreDir() / next.info.Checksum) == next.bytes);
  EXPECT_TRUE(f_->WaitForLog("Assemble took "));
  EXPECT_TRUE(f_->WaitForLog("Upload of assembled file to depotry took "));
  EXPECT_TRUE(f_->WaitForLog(
      commons::Sprintf("Copied total of %d bytes to the result file", next.bytes.size())));
  EXPECT_TRUE(f_->WaitForLog("3200000 bytes from existing file (82%)"));
  EXPECT_EQ(f_->ServiceLog().find("Failed to remove"), std::string::npos);
}

TEST_F(BlobUploadProcessTest, AssemblyFailuresKeepTheFolderWithoutAResult) {
  Launch("fs");
  auto shared = RandomBytes(300'000, 4), uploaded = RandomBytes(200'000, 5),
       missing = RandomBytes(100, 6);
  Version existing = Cut({shared});
  PutFs(existing);

  // A part neither uploaded nor shared.
  const std::string lacking = TxId(2);
  Version next = Cut({uploaded, shared, missing});
  Upload(lacking, uploaded);
  Reply reply = Call(*f_, lacking, Body(next, existing));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kNotAssembled);
  // The shared part is read from the stored version in place: a file store copies none.
  EXPECT_THAT(ListFolder(Folder(lacking)), UnorderedElementsAre("temp", Sha(uploaded)));
  EXPECT_FALSE(fs::exists(f_->BlobStoreDir() / next.info.Checksum));

  // A part file altered after its upload is deleted, so that a resume sends it again.
  const std::string altered = TxId(3);
  Version whole = Cut({uploaded, shared});
  std::string changed = uploaded;
  changed[1000] ^= 0x40;
  fs::create_directories(Folder(altered));
  WriteFile(Folder(altered) / Sha(uploaded), changed);
  reply = Call(*f_, altered, Body(whole, existing));
  EXPECT_EQ(reply.body, kNotAssembled);
  EXPECT_THAT(ListFolder(Folder(altered)), UnorderedElementsAre("temp"));

  Upload(altered, uploaded);
  reply = Call(*f_, altered, Body(whole, existing));
  EXPECT_EQ(reply.body, kStored);
  EXPECT_TRUE(ReadFile(f_->BlobStoreDir() / whole.info.Checksum) == whole.bytes);
}

TEST_F(BlobUploadProcessTest, StoreFailureKeepsTheRebuiltFile) {
  Launch("fs");
  auto piece = RandomBytes(400'000, 7);
  Version next = Cut({piece});
  Version existing = Cut({});
  const std::string id = TxId(4);
  Upload(id, piece);
  fs::remove_all(f_->BlobStoreDir());

  Reply reply = Call(*f_, id, Body(next, existing));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kNotStored);
  EXPECT_TRUE(ReadFile(Folder(id) / "reassembled.zip") == next.bytes);
  EXPECT_TRUE(fs::exists(Folder(id) / Sha(piece)));

  // Once the store is back, the same call rebuilds and stores it.
  fs::create_directories(f_->BlobStoreDir());
  reply = Call(*f_, id, Body(next, existing));
  EXPECT_EQ(reply.body, kStored);
  EXPECT_FALSE(fs::exists(Folder(id)));
}

TEST_F(BlobUploadProcessTest, RefusedBeforeAnyStream) {
  Launch("fs");
  Version next = Cut({RandomBytes(1000, 8)});
  Version existing = Cut({});
  const std::string good = Body(next, existing);
  json withNullParts = json::parse(good);
  withNullParts["new_version_bi"]["parts"] = nullptr;
  json withoutParts = json::parse(good);
  withoutParts["existing_version_bi"].erase("parts");
  json badChecksum = json::parse(good);
  badChecksum["new_version_bi"]["parts"]["parts_list"][0]["checksum"] =
      "../../" + std::string(58, 'a');
  struct Case {
    std::string name;
    std::string txid;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"parts null", TxId(5), withNullParts.dump()},
      {"parts absent", TxId(5), withoutParts.dump()},
      {"checksum with parent steps", TxId(5), badChecksum.dump()},
      {"not JSON", TxId(5), "{"},
      {"path leaving its repository", TxId(5), Body(next, existing, "r/../../api/x")},
      {"empty path", TxId(5), Body(next, existing, "")},
      {"id of parent steps", "../../x", good},
      {"no id", "", good},
  };
  const auto before = ListFolder(f_->TxDir());
  for (const auto& c : cases) {
    Reply reply = Call(*f_, c.txid, c.body);
    EXPECT_EQ(reply.error, "") << c.name;
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
  }
  EXPECT_EQ(ListFolder(f_->TxDir()), before);
  EXPECT_FALSE(fs::exists(f_->TxDir() / ".." / "x"));
}

TEST_F(BlobUploadProcessTest, ConcurrentCallsOnOneIdNeverStoreAWrongBlob) {
  Launch("fs");
  std::vector<std::string> sharedPieces, uploadedPieces;
  for (uint32_t i = 0; i < 4; ++i) sharedPieces.push_back(RandomBytes(1'000'000, 10 + i));
  for (uint32_t i = 0; i < 4; ++i) uploadedPieces.push_back(RandomBytes(1'000'000, 20 + i));
  Version existing = Cut(sharedPieces);
  std::vector<std::string> all;
  for (size_t i = 0; i < 4; ++i) {
    all.push_back(uploadedPieces[i]);
    all.push_back(sharedPieces[3 - i]);
  }
  Version next = Cut(all);
  PutFs(existing);
  const fs::path stored = f_->BlobStoreDir() / next.info.Checksum;
  const std::string body = Body(next, existing);

  for (int round = 0; round < 8; ++round) {
    const std::string id = TxId(100 + round);
    for (const auto& piece : uploadedPieces) Upload(id, piece);
    fs::remove(stored);
    Reply first, second;
    std::thread other([&] { second = Call(*f_, id, body); });
    first = Call(*f_, id, body);
    other.join();
    // The later call waits for the earlier one and answers from its outcome.
    EXPECT_EQ(first.body, kStored) << "round " << round;
    EXPECT_EQ(second.body, kStored) << "round " << round;
    ASSERT_TRUE(fs::exists(stored)) << "round " << round;
    EXPECT_EQ(Sha(ReadFile(stored)), next.info.Checksum) << "round " << round;
    for (const auto& name : ListFolder(f_->BlobStoreDir())) {
      if (name.size() == 64) {
        EXPECT_EQ(Sha(ReadFile(f_->BlobStoreDir() / name)), name);
      }
    }
    EXPECT_FALSE(fs::exists(Folder(id) / "reassembled.zip")) << "round " << round;
  }
}

// Against depotry-sim: shared parts come out of Depotry in batches, the result goes back by PUT.
TEST_F(BlobUploadProcessTest, DepotryStoreBatchesThePartsRequestsAndPutsTheBlob) {
  Launch("dpst");
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 7; ++i) pieces.push_back(RandomBytes(4'000'000, 30 + i));
  Version existing = Cut(pieces);
  auto held = sim_->PutBlob("libs/old.bin", existing.bytes);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(*held, existing.info.Checksum);
  std::reverse(pieces.begin(), pieces.end());
  pieces.push_back(RandomBytes(1000, 40));
  Version next = Cut(pieces);
  const std::string id = TxId(6);
  Upload(id, pieces.back());
  ASSERT_TRUE(sim_->Reset());
  // Keeps the reassembly busy for a while, so that the header block has to leave on its own.
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/binary/services/parts/*"}, {"delay_ms", 1500}, {"count", 1}}));

  std::optional<bool> storedAtHeaders;
  Reply reply = Call(*f_, id, Body(next, existing, "libs/new.bin"), [&] {
    auto index = sim_->Index();
    if (index) storedAtHeaders = index->contains("libs/new.bin");
    return true;
  });
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(storedAtHeaders, false) << "the header block left with the final record";
  EXPECT_EQ(reply.bodyBytesAtHeaders, 0u);
  EXPECT_EQ(reply.body, kStored);
  EXPECT_FALSE(fs::exists(Folder(id)));

  auto journal = sim_->Journal();
  ASSERT_TRUE(journal) << journal.error().message();
  std::vector<std::vector<std::pair<int64_t, int64_t>>> batches;
  int puts = 0;
  for (const auto& entry : *journal) {
    if (entry["route"] == "parts") {
      EXPECT_EQ(entry["target"], "/api/binary/services/parts/" + existing.info.Checksum);
      std::vector<std::pair<int64_t, int64_t>> ranges;
      const json request = json::parse(entry["body"].get<std::string>());
      for (const auto& r : request["parts"]) {
        ranges.emplace_back(r["start"].get<int64_t>(), r["end"].get<int64_t>());
      }
      batches.push_back(std::move(ranges));
    }
    if (entry["route"] == "upload") {
      ++puts;
      EXPECT_EQ(entry["method"], "PUT");
      EXPECT_EQ(entry["target"], "/libs/new.bin");
      EXPECT_EQ(entry["body_sha256"], next.info.Checksum);
    }
  }
  std::sort(batches.begin(), batches.end());
  std::vector<std::vector<std::pair<int64_t, int64_t>>> want(2);
  for (int64_t i = 0; i < 7; ++i)
    want[i < 3 ? 0 : 1].emplace_back(i * 4'000'000, (i + 1) * 4'000'000);
  EXPECT_EQ(batches, want);
  EXPECT_EQ(puts, 1);
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["libs/new.bin"], next.info.Checksum);
}

TEST_F(BlobUploadProcessTest, DepotryStoreRefusingThePutKeepsTheRebuiltFile) {
  Launch("dpst");
  auto piece = RandomBytes(300'000, 50);
  Version existing = Cut({piece});
  auto held = sim_->PutBlob("libs/old.bin", existing.bytes);
  ASSERT_TRUE(held) << held.error().message();
  Version next = Cut({piece, piece});
  const std::string id = TxId(7);
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "PUT"}, {"path", "/libs/new.bin"}, {"status", 500}, {"count", "always"}}));

  Reply reply = Call(*f_, id, Body(next, existing, "libs/new.bin"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kNotStored);
  EXPECT_TRUE(ReadFile(Folder(id) / "reassembled.zip") == next.bytes);
  EXPECT_THAT(ListFolder(Folder(id)), UnorderedElementsAre("temp", Sha(piece), "reassembled.zip"));
}

TEST_F(BlobUploadProcessTest, CallerHangingUpDoesNotStopTheWork) {
  Launch("dpst");
  auto piece = RandomBytes(500'000, 60);
  Version existing = Cut({piece});
  ASSERT_TRUE(sim_->PutBlob("libs/old.bin", existing.bytes));
  Version next = Cut({piece, piece, piece});
  const std::string id = TxId(8);
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/binary/services/parts/*"}, {"delay_ms", 1500}, {"count", 1}}));

  Reply reply = Call(*f_, id, Body(next, existing, "libs/new.bin"), [] { return false; });
  EXPECT_NE(reply.error, "");
  EXPECT_TRUE(f_->WaitForLog("Upload of assembled file to depotry took "));
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["libs/new.bin"], next.info.Checksum);
}

}  // namespace
}  // namespace ferrant::transfer
