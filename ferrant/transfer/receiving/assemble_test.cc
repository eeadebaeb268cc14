#include "ferrant/transfer/receiving/assemble.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/transfer/transfer_testutil.h"
#include "ferrant/transfer/receiving/tx_folder.h"

namespace ferrant::transfer {
namespace {

namespace fs = std::filesystem;
using blob::testing::CapturingLogger;
using commons::sysconfig::testutil::TempDir;
using store::BlobPart;
using testing::Cut;
using testing::RandomBytes;
using testing::ReadFile;
using testing::Sha;
using testing::Version;
using testing::WriteFile;

class ReaderCloser final : public store::ReadCloser {
 public:
  explicit ReaderCloser(std::string text) : in_(std::move(text)) {}
  commons::Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  commons::Status Close() override { return {}; }

 private:
  commons::io::StringReader in_;
};

// Blobs in memory; records every GetBinaryParts call.
class FakeStore final : public store::BlobStore {
 public:
  void Put(const std::string& bytes) { blobs_[Sha(bytes)] = bytes; }
  // Stores `bytes` under a checksum that is not theirs.
  void PutAs(const std::string& checksum, const std::string& bytes) { blobs_[checksum] = bytes; }

  std::vector<std::vector<BlobPart>> Calls() const {
    std::lock_guard lock(mu_);
    auto calls = calls_;
    std::sort(calls.begin(), calls.end(),
              [](const auto& a, const auto& b) { return a.front().Start < b.front().Start; });
    return calls;
  }

  commons::Result<store::FileInfoPtr> FileInfoByPath(const commons::Context&, std::string_view,
                                                     const store::PieceProcessor&) override {
    return store::FileInfoPtr();
  }
  commons::Result<store::ReadCloserPtr> GetBinary(const commons::Context& ctx,
                                                  std::string_view checksum) override {
    return GetBinaryParts(ctx, checksum, {});
  }
  commons::Result<store::ReadCloserPtr> GetBinaryParts(const commons::Context&,
                                                       std::string_view checksum,
                                                       std::span<const BlobPart> parts) override {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(parts.begin(), parts.end());
    }
    auto it = blobs_.find(std::string(checksum));
    if (it == blobs_.end()) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kNotFound, "no blob %s", checksum));
    }
    std::string out;
    for (const auto& p : parts) {
      if (p.Start < static_cast<int64_t>(it->second.size())) {
        out += it->second.substr(p.Start, p.End - p.Start);
      }
    }
    return std::make_unique<ReaderCloser>(std::move(out));
  }
  commons::Result<store::ReadCloserPtr> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::string_view checksum, std::string_view,
      std::span<const BlobPart> parts) override {
    return GetBinaryParts(ctx, checksum, parts);
  }
  commons::Status StoreBinary(const commons::Context&, std::string_view, std::string_view,
                              const std::string&, store::SourceFile) override {
    return commons::Unexpected(commons::Errorf(commons::kinds::kUnimplemented, "not here"));
  }
  // With a folder set, the store offers its blobs as local files there, as a file store does.
  void KeepFilesIn(fs::path folder) { files_ = std::move(folder); }
  commons::Result<commons::osutil::UniqueFd> OpenLocalFile(std::string_view checksum) override {
    if (files_.empty()) return commons::osutil::UniqueFd();
    auto it = blobs_.find(std::string(checksum));
    if (it == blobs_.end()) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kNotFound, "no blob %s", checksum));
    }
    fs::create_directories(files_);
    WriteFile(files_ / it->first, it->second);
    return commons::osutil::UniqueFd(::open((files_ / it->first).c_str(), O_RDONLY | O_CLOEXEC));
  }

 private:
  std::map<std::string, std::string, std::less<>> blobs_;
  mutable std::mutex mu_;
  std::vector<std::vector<BlobPart>> calls_;
  fs::path files_;
};

blob::PartPtr Sized(int64_t start, int64_t size) {
  return blob::MakePart(std::string(64, 'a'), start, start + size);
}

TEST(BatchPartsTest, FirstBatchCountsEveryPartLaterOnesAllButTheirOpeningOne) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<size_t> batches;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{5}, {1}},
      {std::vector<int64_t>(7, 4'000'000), {3, 4}},
      {std::vector<int64_t>(10, 4'000'000), {3, 4, 3}},
      {std::vector<int64_t>(25, 1'000'000), {10, 11, 4}},
      {{20'000'000}, {1}},
      {{20'000'000, 1, 1}, {1, 2}},
      {{5'000'000, 5'000'000, 5'000'000}, {2, 1}},
      {{9'999'999, 1, 1}, {2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<blob::PartPtr> parts;
    int64_t start = 0;
    for (int64_t size : c.sizes) {
      parts.push_back(Sized(start, size));
      start += size;
    }
    auto batches = BatchParts(parts);
    std::vector<size_t> got;
    std::vector<blob::PartPtr> flat;
    for (const auto& b : batches) {
      got.push_back(b.size());
      flat.insert(flat.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, c.batches) << ::testing::PrintToString(c.sizes);
    EXPECT_EQ(flat, parts) << "every part once, in order";
  }
}

class AssembleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CapturingLogger>();
    previous_ = log::SetServiceLogger(logger_);
  }
  void TearDown() override { log::SetServiceLogger(previous_); }

  commons::Result<std::string> Run(const Version& next, const Version& existing) {
    return Assemble(commons::Context::Background(), next.info, existing.info, store_, folder_);
  }
  fs::path PartFile(const std::string& sha) const { return fs::path(folder_) / sha; }
  fs::path Result() const { return fs::path(folder_) / "reassembled.zip"; }
  bool Logged(std::string_view text) const {
    for (const auto& line : logger_->Lines()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Leftovers of local copies.
  size_t TempFiles() const {
    fs::path temp = fs::path(folder_) / "temp";
    if (!fs::exists(temp)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(temp), {}));
  }

  TempDir dir_;
  fs::path root_ = dir_.path();
  std::string folder_ = (root_ / "tx" / "id").string();
  FakeStore store_;
  std::shared_ptr<CapturingLogger> logger_;
  commons::log::LoggerPtr previous_;
};

TEST_F(AssembleTest, EveryPartSharedCreatesTheFolderAndRebuildsTheBlob) {
  auto a = RandomBytes(1000, 1), b = RandomBytes(2000, 2), c = RandomBytes(3000, 3);
  Version existing = Cut({a, b, c});
  Version next = Cut({c, a, c, b});  // reordered, one part twice
  store_.Put(existing.bytes);

  auto rebuilt = Run(next, existing);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, Result().string());
  EXPECT_EQ(ReadFile(*rebuilt), next.bytes);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(PartFile(existing.Sum(i))), existing.Piece(i));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_TRUE(
      Logged(commons::Sprintf("Copied total of %d bytes to the result file\n", next.bytes.size())));
  EXPECT_TRUE(Logged("6000 bytes from existing file (67%)\n"));
}

TEST_F(AssembleTest, UploadedAndSharedPartsTogether) {
  auto shared = RandomBytes(5000, 4), uploaded = RandomBytes(700, 5);
  Version existing = Cut({RandomBytes(100, 6), shared});
  Version next = Cut({uploaded, shared});
  store_.Put(existing.bytes);
  ASSERT_TRUE(EnsureTxFolder(folder_));
  WriteFile(PartFile(Sha(uploaded)), uploaded);

  auto rebuilt = Run(next, existing);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(ReadFile(*rebuilt), next.bytes);
  // Only the shared range was asked for.
  EXPECT_EQ(store_.Calls(), (std::vector<std::vector<BlobPart>>{{{100, 5100}}}));
  EXPECT_FALSE(fs::exists(PartFile(existing.Sum(0))));
}

TEST_F(AssembleTest, PartNeitherUploadedNorSharedFailsAndKeepsTheOthers) {
  auto shared = RandomBytes(500, 7), missing = RandomBytes(300, 8);
  Version existing = Cut({shared});
  Version next = Cut({shared, missing});
  store_.Put(existing.bytes);

  auto rebuilt = Run(next, existing);
  ASSERT_FALSE(rebuilt);
  EXPECT_NE(rebuilt.error().message().find(Sha(missing)), std::string::npos)
      << rebuilt.error().message();
  EXPECT_FALSE(fs::exists(Result()));
  EXPECT_EQ(ReadFile(PartFile(Sha(shared))), shared);
  EXPECT_TRUE(Logged(
      commons::Sprintf("new part '%s' does not exists in the transaction folder", Sha(missing))));
}

TEST_F(AssembleTest, AlteredPartFileIsDeletedWhenTheWholeChecksumDiffers) {
  auto shared = RandomBytes(500, 9), uploaded = RandomBytes(400, 10);
  Version existing = Cut({shared});
  Version next = Cut({uploaded, shared});
  store_.Put(existing.bytes);
  ASSERT_TRUE(EnsureTxFolder(folder_));
  std::string altered = uploaded;
  altered[17] ^= 1;
  WriteFile(PartFile(Sha(uploaded)), altered);
  // Not part files: never hashed, never deleted.
  WriteFile(fs::path(folder_) / "notes", "x");

  auto rebuilt = Run(next, existing);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(),
            commons::Sprintf("computed binary checksum '%s' differs from passed checksum '%s'",
                             Sha(altered + shared), next.info.Checksum));
  EXPECT_FALSE(fs::exists(Result()));
  EXPECT_FALSE(fs::exists(PartFile(Sha(uploaded))));
  EXPECT_EQ(ReadFile(PartFile(Sha(shared))), shared);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "notes"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "temp"));

  // The resume that sends the part again succeeds.
  WriteFile(PartFile(Sha(uploaded)), uploaded);
  auto again = Run(next, existing);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ReadFile(*again), next.bytes);
}

TEST_F(AssembleTest, SharedPartWhoseStoredBytesDifferFromItsClaimIsDeletedAfterTheFailure) {
  auto claimed = RandomBytes(800, 11);
  Version existing = Cut({claimed});
  Version next = Cut({claimed});
  std::string stored = claimed;
  stored[0] ^= 1;
  store_.PutAs(existing.info.Checksum, stored);

  ASSERT_FALSE(Run(next, existing));
  EXPECT_FALSE(fs::exists(PartFile(Sha(claimed))));
  EXPECT_FALSE(fs::exists(Result()));
}

TEST_F(AssembleTest, EmptyBlob) {
  Version empty = Cut({});
  auto rebuilt = Run(empty, empty);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(fs::file_size(*rebuilt), 0u);
  EXPECT_TRUE(store_.Calls().empty());
  EXPECT_TRUE(Logged("0 bytes from existing file (NaN%)\n"));

  // Nothing in the BlobInfo at all counts as no parts.
  blob::BlobInfo bare;
  bare.Checksum = Sha("");
  EXPECT_TRUE(Assemble(commons::Context::Background(), bare, bare, store_, folder_));

  Version wrong = empty;
  wrong.info.Checksum = Sha("x");
  EXPECT_FALSE(Run(wrong, empty));
  EXPECT_FALSE(fs::exists(Result()));
}

TEST_F(AssembleTest, PartFileAlreadyPresentIsNotWrittenAgain) {
  auto a = RandomBytes(600, 12), b = RandomBytes(900, 13);
  Version existing = Cut({a, b});
  Version next = Cut({b, a});
  store_.Put(existing.bytes);
  ASSERT_TRUE(EnsureTxFolder(folder_));
  WriteFile(PartFile(Sha(a)), a);
  struct stat before;
  ASSERT_EQ(::stat(PartFile(Sha(a)).c_str(), &before), 0);

  auto rebuilt = Run(next, existing);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(ReadFile(*rebuilt), next.bytes);
  struct stat after;
  ASSERT_EQ(::stat(PartFile(Sha(a)).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a rename";
  EXPECT_TRUE(Logged("File part already exists"));
}

TEST_F(AssembleTest, SharedPartsOfFourMillionBytesGoInBatchesOfThreeThenFour) {
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < 7; ++i) pieces.push_back(RandomBytes(4'000'000, 20 + i));
  Version existing = Cut(pieces);
  std::reverse(pieces.begin(), pieces.end());
  Version next = Cut(pieces);
  store_.Put(existing.bytes);

  auto rebuilt = Run(next, existing);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_TRUE(ReadFile(*rebuilt) == next.bytes);
  auto calls = store_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<BlobPart> first, second;
  for (int64_t i = 0; i < 3; ++i) first.push_back({i * 4'000'000, (i + 1) * 4'000'000});
  for (int64_t i = 3; i < 7; ++i) second.push_back({i * 4'000'000, (i + 1) * 4'000'000});
  EXPECT_EQ(calls[0], first);
  EXPECT_EQ(calls[1], second);
}

TEST_F(AssembleTest, LocalCopyFailures) {
  auto a = RandomBytes(1000, 30), b = RandomBytes(1000, 31);
  Version existing = Cut({a, b});
  Version next = Cut({a, b});

  // The existing version is not in the store.
  ASSERT_FALSE(Run(next, existing));
  EXPECT_TRUE(Logged("problem when getting bulk files from blobstore, checksum: "));
  EXPECT_TRUE(Logged("Could not download local parts"));
  EXPECT_FALSE(fs::exists(Result()));

  // The stream ends inside the second part: the first is kept, the second never appears.
  store_.PutAs(existing.info.Checksum, existing.bytes.substr(0, 1500));
  auto cut = Run(next, existing);
  ASSERT_FALSE(cut);
  EXPECT_EQ(ReadFile(PartFile(Sha(a))), a);
  EXPECT_FALSE(fs::exists(PartFile(Sha(b))));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_FALSE(fs::exists(Result()));
}

// A store that keeps its blobs in local files: unchanged parts are read from the stored blob in
// place, never copied into the transaction folder or asked for as a stream.
TEST_F(AssembleTest, StoredInALocalFileSharedPartsAreReadInPlace) {
  store_.KeepFilesIn(root_ / "store");
  auto a = RandomBytes(3000, 50), b = RandomBytes(2000, 51), uploaded = RandomBytes(700, 52);
  Version existing = Cut({a, b});
  Version next = Cut({b, uploaded, a, b});
  store_.Put(existing.bytes);
  ASSERT_TRUE(EnsureTxFolder(folder_));
  WriteFile(PartFile(Sha(uploaded)), uploaded);

  auto rebuilt = Run(next, existing);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(ReadFile(*rebuilt), next.bytes);
  EXPECT_TRUE(store_.Calls().empty());
  EXPECT_FALSE(fs::exists(PartFile(Sha(a))));
  EXPECT_FALSE(fs::exists(PartFile(Sha(b))));
  EXPECT_TRUE(Logged("5000 bytes from existing file ("));

  // A part file already in the folder (a resume) is used as it is.
  std::string altered = a;
  altered[5] ^= 1;
  WriteFile(PartFile(Sha(a)), altered);
  auto fromFolder = Run(next, existing);
  ASSERT_FALSE(fromFolder);
  EXPECT_FALSE(fs::exists(PartFile(Sha(a)))) << "dropped for its wrong content";
  auto again = Run(next, existing);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ReadFile(*again), next.bytes);
}

TEST_F(AssembleTest, StoredInALocalFileFailures) {
  store_.KeepFilesIn(root_ / "store");
  auto a = RandomBytes(1000, 53), b = RandomBytes(1000, 54);
  Version existing = Cut({a, b});
  Version next = Cut({b, a});

  // Not in the store: the copy out of the store reports it, as for any store.
  ASSERT_FALSE(Run(next, existing));
  EXPECT_TRUE(Logged("problem when getting bulk files from blobstore, checksum: "));
  EXPECT_FALSE(fs::exists(Result()));

  // The stored blob ends inside the second part.
  store_.PutAs(existing.info.Checksum, existing.bytes.substr(0, 1500));
  auto cut = Run(next, existing);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("ends at 1500, before the end of part"), std::string::npos)
      << cut.error().message();
  EXPECT_FALSE(fs::exists(Result()));

  // Stored bytes that are not what the parts claim fail the whole checksum.
  std::string wrong = existing.bytes;
  wrong[1200] ^= 1;
  store_.PutAs(existing.info.Checksum, wrong);
  auto differs = Run(next, existing);
  ASSERT_FALSE(differs);
  EXPECT_NE(differs.error().message().find("differs from passed checksum"), std::string::npos);
  EXPECT_FALSE(fs::exists(Result()));
}

TEST_F(AssembleTest, RemoveCorruptPartsChecksEveryPartFile) {
  ASSERT_TRUE(EnsureTxFolder(folder_));
  auto good = RandomBytes(100, 40), bad = RandomBytes(100, 41);
  WriteFile(PartFile(Sha(good)), good);
  WriteFile(PartFile(Sha(bad)), good);
  WriteFile(Result(), "whatever");
  EXPECT_EQ(RemoveCorruptParts(folder_), std::vector<std::string>{Sha(bad)});
  EXPECT_TRUE(fs::exists(PartFile(Sha(good))));
  EXPECT_TRUE(fs::exists(Result()));
  EXPECT_TRUE(RemoveCorruptParts((root_ / "none").string()).empty());
}

}  // namespace
}  // namespace ferrant::transfer
