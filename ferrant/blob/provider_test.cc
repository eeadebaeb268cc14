#include "ferrant/blob/provider.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/blob/tar/tar_parts_provider.h"
#include "ferrant/blob/zip/zip_parts_provider.h"

namespace ferrant::blob {
namespace {

using testing::CapturingLogger;
using testing::ChecksumsMatchRanges;
using testing::ChunkedReader;
using testing::RandomBytes;
using testing::Ranges;
using testing::Sha;
using R = std::vector<std::pair<int64_t, int64_t>>;

TEST(FixedBlocksTest, CutsAtWholeBlocksWhateverTheReadSizes) {
  struct Case {
    size_t size;
    R ranges;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {1000000, {{0, 1000000}}},
      {1000001, {{0, 1000000}, {1000000, 1000001}}},
      {2500000, {{0, 1000000}, {1000000, 2000000}, {2000000, 2500000}}},
  };
  FixedBlockPartsProvider provider;
  for (const auto& c : cases) {
    const std::string blob = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    // Whole reads, odd-sized reads (a pipe) and single bytes must all cut the same blocks.
    for (std::vector<size_t> steps : {std::vector<size_t>{1 << 22}, {7919, 65536, 3}, {1}}) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes in reads of " + std::to_string(steps[0]));
      ChunkedReader in(blob, steps);
      auto parts = provider.CalcParts(in);
      ASSERT_TRUE(parts) << parts.error().message();
      EXPECT_EQ(Ranges(*parts), c.ranges);
      EXPECT_TRUE(ChecksumsMatchRanges(*parts, blob));
    }
  }
}

TEST(FixedBlocksTest, IdenticalBlocksShareAChecksum) {
  std::string block = RandomBytes(1000000, 7);
  ChunkedReader in(block + block, 1 << 20);
  auto parts = FixedBlockPartsProvider().CalcParts(in);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->PartsList.size(), 2u);
  EXPECT_EQ(parts->PartsList[0]->Checksum, parts->PartsList[1]->Checksum);
  EXPECT_EQ(parts->ChecksumsOrdinal.size(), 1u);
  EXPECT_EQ(parts->ChecksumsOrdinal.begin()->second, 0);
}

TEST(FixedBlocksTest, ReadFailureGivesNoParts) {
  ChunkedReader in(RandomBytes(1500000, 3), 4096);
  in.FailAtEnd(commons::Errorf("disk on fire"));
  auto parts = FixedBlockPartsProvider().CalcParts(in);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "disk on fire");
  EXPECT_FALSE(IsUnsupportedFormat(parts.error()));
}

// The block pool must give what one pass of CalcFixedBlockParts gives: the same cuts, the same
// checksums in the same order, whatever the read sizes (a block split across reads, a read
// spanning blocks) and whether the last block is whole or short.
TEST(CalcTest, FixedBlocksAgreeWithTheSerialCalculation) {
  struct Case {
    size_t size;
    R ranges;
  };
  const std::vector<Case> cases = {
      {1, {{0, 1}}},
      {999999, {{0, 999999}}},
      {2000000, {{0, 1000000}, {1000000, 2000000}}},
      {2500000, {{0, 1000000}, {1000000, 2000000}, {2000000, 2500000}}},
      {7000001, {}},
  };
  for (const auto& c : cases) {
    // Repeated blocks must keep the first one in the index.
    std::string blob = RandomBytes(c.size, 11);
    if (c.size > 3000000) blob.replace(2000000, 1000000, blob.substr(0, 1000000));
    ChunkedReader direct(blob, 1 << 20);
    auto serial = CalcFixedBlockParts(direct, DefaultBlockSize);
    ASSERT_TRUE(serial) << serial.error().message();
    for (std::vector<size_t> steps : {std::vector<size_t>{1 << 22}, {7919, 65536, 3}, {1}}) {
      if (steps[0] == 1 && c.size > 3000000) continue;
      SCOPED_TRACE(std::to_string(c.size) + " bytes in reads of " + std::to_string(steps[0]));
      ChunkedReader in(blob, steps);
      auto info = BlobInfoProvider{std::make_shared<FixedBlockPartsProvider>()}.Calc(in);
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->Checksum, Sha(blob));
      EXPECT_EQ(info->Version, "1");
      ASSERT_NE(info->Parts, nullptr);
      if (!c.ranges.empty()) {
        EXPECT_EQ(Ranges(*info->Parts), c.ranges);
      }
      EXPECT_EQ(info->Parts->String(), serial->String());
      EXPECT_TRUE(ChecksumsMatchRanges(*info->Parts, blob));
    }
  }
}

TEST(CalcTest, ArchivesCutAsByTheirProviderAlone) {
  SetBlobLogger(commons::log::NilLogger());
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>("ferrant"[i % 7] + i % 13);
  const std::string zipBlob = testing::ZipArchive(
      {testing::DeflatedEntry("big", content), testing::StoredEntry("small", "abc"),
       testing::DeflatedEntry("tail", content.substr(0, 5000), false)});
  const std::string tarBlob = testing::TarEntry("big", content) +
                              testing::TarEntry("small", "abc") + std::string(1024, '\0');
  struct Case {
    std::string blob;
    BlobPartsProviderPtr provider;
  };
  for (const auto& c : {Case{zipBlob, std::make_shared<zip::ZipPartsProvider>()},
                        Case{tarBlob, std::make_shared<tar::TarPartsProvider>()}}) {
    ChunkedReader direct(c.blob, 4096);
    auto alone = c.provider->CalcParts(direct);
    ASSERT_TRUE(alone) << alone.error().message();
    ChunkedReader in(c.blob, 1);
    auto info = BlobInfoProvider{c.provider}.Calc(in);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Checksum, Sha(c.blob));
    EXPECT_EQ(info->Parts->String(), alone->String());
    EXPECT_TRUE(ChecksumsMatchRanges(*info->Parts, c.blob));
  }
  SetBlobLogger(nullptr);
}

TEST(CalcTest, EmptyStream) {
  ChunkedReader in("", 1);
  auto info = BlobInfoProvider{std::make_shared<FixedBlockPartsProvider>()}.Calc(in);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Checksum, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToJson(*info),
            "{\"checksum\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"parts\":{\"parts_list\":[],\"checksums_ordinal\":{}},\"version\":\"1\"}");
}

TEST(CalcTest, ProviderErrorsKeepTheirKindThroughTheWrapping) {
  // Flag bit 3 with the stored method: the zip walk cannot find the entry's end.
  testing::ZipEntry stored = testing::StoredEntry("a.txt", "hello");
  stored.descriptor = true;
  std::string archive = testing::ZipArchive({stored});
  ChunkedReader in(archive, 4096);
  auto info = BlobInfoProvider{std::make_shared<zip::ZipPartsProvider>()}.Calc(in);
  ASSERT_FALSE(info);
  EXPECT_TRUE(IsUnsupportedFormat(info.error()));
  EXPECT_EQ(info.error().message(), "zip: unsupported compression algorithm");

  ChunkedReader failing(RandomBytes(100, 1), 10);
  failing.FailAtEnd(commons::Errorf("boom"));
  auto failed = BlobInfoProvider{std::make_shared<FixedBlockPartsProvider>()}.Calc(failing);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsUnsupportedFormat(failed.error()));
}

TEST(IsUnsupportedFormatTest, LooksAtTheRootCause) {
  commons::Error unsupported = zip::UnsupportedFormatError("");
  EXPECT_TRUE(IsUnsupportedFormat(unsupported));
  EXPECT_TRUE(
      IsUnsupportedFormat(commons::Errorf("outer: %w", commons::Errorf("mid: %w", unsupported))));
  EXPECT_TRUE(IsUnsupportedFormat(unsupported.WithDetail("stack")));
  // Printed into a text (%v) the cause is gone; so is the kind.
  EXPECT_FALSE(IsUnsupportedFormat(commons::Errorf("outer: %v", unsupported)));
  EXPECT_FALSE(IsUnsupportedFormat(commons::Errorf("plain")));
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBlobPartProviders();
    RegisterBlobPartProviders();  // later calls do nothing
    SetBlobLogger(logger_);
  }
  void TearDown() override { SetBlobLogger(nullptr); }
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(RegistryTest, TypesInByteOrder) {
  EXPECT_EQ(GetBlobInfoPartsProviderTypes(),
            (std::vector<std::string>{"application/java-archive", "application/x-nupkg",
                                      "application/x-tar", "application/zip"}));
}

TEST_F(RegistryTest, LookupIsExact) {
  auto zipProvider = GetBlobPartsProvider("application/zip");
  EXPECT_NE(dynamic_cast<const zip::ZipPartsProvider*>(zipProvider.get()), nullptr);
  EXPECT_EQ(GetBlobPartsProvider("application/java-archive"), zipProvider);
  EXPECT_TRUE(logger_->Lines().empty());

  for (std::string type :
       {"Application/Zip", "application/zip; charset=binary", "", "text/plain"}) {
    SCOPED_TRACE(type);
    auto provider = GetBlobPartsProvider(type);
    EXPECT_NE(dynamic_cast<const FixedBlockPartsProvider*>(provider.get()), nullptr);
    auto lines = logger_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, commons::log::Level::kWarn);
    EXPECT_EQ(lines.back().text, "No blob parts provider found for mimetype '" + type +
                                     "'. Using fixed block parts provider.\n");
  }
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, DuplicateAndMissingProvidersStopTheProgram) {
  EXPECT_DEATH(
      RegisterBlobPartProvider("application/zip", std::make_shared<FixedBlockPartsProvider>()),
      "Register BlobPartsProvider called twice for mime-type application/zip");
  EXPECT_DEATH(RegisterBlobPartProvider("application/x-new", nullptr),
               "Register BlobPartsProvider is nil");
}

}  // namespace
}  // namespace ferrant::blob
