// The positional walk of zip archives against the walk in order: the same blob info for every
// archive, well-formed or not, and the positional job taken only where it cannot differ.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commons/io/reader_at.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/provider.h"
#include "ferrant/blob/zip/little_endian.h"
#include "ferrant/blob/zip/zip_parts_provider.h"

namespace ferrant::blob::zip {
namespace {

using testing::ZipArchive;
using testing::ZipEntry;

// Any core count takes the job, over runs as short as one entry.
const ZipPartsProvider::Options kEager{.walkers = 4, .runBytes = 1, .onlyWhenFaster = false};

// Entries of every kind the walk follows, of varied sizes.
std::vector<ZipEntry> Mixed(size_t n, uint32_t seed) {
  std::vector<ZipEntry> out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = "e" + std::to_string(i);
    std::string text = testing::RandomBytes(200 + (i * 997) % 9000, seed + i);
    for (size_t j = 0; j < text.size(); j += 3) text[j] = 'a';  // something for deflate to find
    switch (i % 4) {
      case 0:
        out.push_back(testing::DeflatedEntry(name, text));
        break;
      case 1:
        out.push_back(testing::StoredEntry(name, text));
        break;
      case 2:
        out.push_back(testing::DeflatedEntry(name, text, /*signature=*/false));
        break;
      default: {
        ZipEntry e = testing::StoredEntry(name, text);
        e.method = 8;  // deflated, sizes in the header
        out.push_back(e);
      }
    }
  }
  return out;
}

// Local entries, `gap` bytes after entry `gapAfter`, and a directory of `listed` (indexes into
// entries) with the offsets `offsetOf` gives.
std::string Archive(const std::vector<ZipEntry>& entries, const std::vector<size_t>& listed,
                    const std::function<uint32_t(size_t, uint32_t)>& offsetOf,
                    size_t gapAfter = SIZE_MAX, const std::string& gap = "") {
  std::string out;
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < entries.size(); ++i) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out += testing::LocalEntry(entries[i]);
    if (i == gapAfter) out += gap;
  }
  auto directory = static_cast<uint32_t>(out.size());
  for (size_t i : listed) out += testing::DirectoryHeader(entries[i], offsetOf(i, offsets[i]));
  out += testing::EndRecord(static_cast<uint16_t>(listed.size()),
                            static_cast<uint32_t>(out.size()) - directory, directory);
  return out;
}

std::vector<size_t> All(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

uint32_t AsIs(size_t, uint32_t offset) { return offset; }

// Sets the 32-bit field at `field` of the k-th directory header (an archive without a comment).
std::string PatchDirectory(std::string archive, size_t k, size_t field, uint32_t value) {
  const char* bytes = archive.data();
  size_t at = Le32(bytes + archive.size() - 22 + 16);
  for (size_t i = 0; i < k; ++i) {
    at += size_t{46} + Le16(bytes + at + 28) + Le16(bytes + at + 30) + Le16(bytes + at + 32);
  }
  std::string le;
  testing::PutLe32(le, value);
  archive.replace(at + field, 4, le);
  return archive;
}

class ZipPositionalTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    auto path = std::filesystem::path(::testing::TempDir()) /
                ("positional-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    testing::WriteFile(path, bytes);
    files_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (const auto& f : files_) std::filesystem::remove(f);
  }

  static std::string Outcome(const commons::Result<BlobInfo>& info) {
    if (!info) {
      return std::string(IsUnsupportedFormat(info.error()) ? "unsupported: " : "error: ") +
             info.error().message();
    }
    return info->Checksum + "\n" + info->Parts->String();
  }

  size_t n_ = 0;
  std::vector<std::filesystem::path> files_;
};

TEST_F(ZipPositionalTest, SameBlobInfoAsTheWalkInOrder) {
  auto entries = Mixed(40, 1);
  std::string good = ZipArchive(entries);
  // The descriptor of the first entry claims one byte more than its deflate data holds.
  std::string lying = good;
  const size_t firstEnd = testing::LocalEntry(entries[0]).size();
  lying[firstEnd - 8] = static_cast<char>(lying[firstEnd - 8] + 1);
  ZipEntry garbled = testing::DeflatedEntry("x", "x");
  garbled.data = std::string(40, '\xff');
  std::vector<ZipEntry> withGarbled = Mixed(8, 3);
  withGarbled[5] = garbled;

  struct Case {
    std::string name;
    std::string archive;
    bool job;  // the positional job gives the parts itself
  };
  const std::vector<Case> cases = {
      {"mixed entries", good, true},
      {"with a comment", ZipArchive(Mixed(9, 2), "a comment"), true},
      {"deflate data of a megabyte",
       ZipArchive({testing::DeflatedEntry("noise", testing::RandomBytes(1100000, 9)),
                   testing::DeflatedEntry("noise2", testing::RandomBytes(700000, 10), false),
                   testing::StoredEntry("a", "a")}),
       true},
      // Its stored entry has a descriptor: a layout the walk leaves to fixed blocks.
      {"made by another tool, streamed",
       testing::ReadFile(std::string(FERRANT_ZIP_TESTDATA) + "/python-streamed.zip"), false},
      {"made by another tool", testing::ReadFile(std::string(FERRANT_ZIP_TESTDATA) + "/python.zip"),
       true},
      // The walk takes no size from the directory.
      {"directory sizes that lie", PatchDirectory(PatchDirectory(good, 0, 20, 7), 2, 20, 1u << 30),
       true},
      {"a header offset one byte off",
       Archive(entries, All(entries.size()),
               [](size_t i, uint32_t offset) { return i == 17 ? offset + 1 : offset; }),
       false},
      {"a header offset of an earlier entry's data",
       Archive(entries, All(entries.size()),
               [](size_t i, uint32_t offset) { return i == 17 ? offset - 40 : offset; }),
       false},
      {"an entry left out of the directory",
       Archive(
           entries,
           [&] {
             auto v = All(entries.size());
             v.erase(v.begin() + 9);
             return v;
           }(),
           AsIs),
       false},
      {"an entry listed twice",
       Archive(
           entries,
           [&] {
             auto v = All(entries.size());
             v.push_back(3);
             return v;
           }(),
           AsIs),
       false},
      {"the last entry left out", Archive(entries, All(entries.size() - 1), AsIs), false},
      {"bytes between two entries", Archive(entries, All(entries.size()), AsIs, 12, "junkjunk"),
       false},
      {"a descriptor that disagrees with its data", lying, false},
      {"corrupt deflate data", ZipArchive(withGarbled), false},
      {"a prepended stub", "MZ" + std::string(500, '\x90') + good, false},
      {"cut short", good.substr(0, good.size() * 2 / 3), false},
      {"cut inside the directory", good.substr(0, good.size() - 30), false},
      {"only the end record", testing::EndRecord(0, 0, 0), false},
      {"empty", "", false},
  };
  ZipPartsProvider eager(kEager);
  BlobInfoProvider viaFile{std::make_shared<ZipPartsProvider>(kEager)};
  BlobInfoProvider inOrder{std::make_shared<ZipPartsProvider>()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commons::io::StringReader text(c.archive);  // not a file: the walk in order
    const std::string want = Outcome(inOrder.Calc(text));
    const std::string path = Write(c.archive);

    auto file = commons::io::FileReader::Open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(Outcome(viaFile.Calc(**file)), want);

    auto reopened = commons::io::FileReader::Open(path);
    ASSERT_TRUE(reopened);
    auto section = commons::io::UnreadFileSection(**reopened);
    ASSERT_TRUE(section);
    auto job = eager.PlanPartsAt(*section, section->Size());
    auto parts = job ? job(commons::Context::Background()) : std::nullopt;
    EXPECT_EQ(parts.has_value(), c.job);
    if (parts) {
      commons::io::StringReader again(c.archive);
      auto info = inOrder.Calc(again);
      ASSERT_TRUE(info);
      EXPECT_EQ(parts->String(), info->Parts->String());
    }
  }
}

TEST_F(ZipPositionalTest, StartsWhereTheStreamStands) {
  std::string archive = ZipArchive(Mixed(12, 7));
  auto file = commons::io::FileReader::Open(Write("skip me" + archive));
  ASSERT_TRUE(file);
  std::array<char, 7> skip;
  ASSERT_TRUE(commons::io::ReadFull(**file, skip));
  auto section = commons::io::UnreadFileSection(**file);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->Size(), static_cast<int64_t>(archive.size()));
  auto job = ZipPartsProvider(kEager).PlanPartsAt(*section, section->Size());
  ASSERT_TRUE(job);

  auto info = BlobInfoProvider{std::make_shared<ZipPartsProvider>(kEager)}.Calc(**file);
  commons::io::StringReader text(archive);
  auto want = BlobInfoProvider{std::make_shared<ZipPartsProvider>()}.Calc(text);
  ASSERT_TRUE(info);
  ASSERT_TRUE(want);
  EXPECT_EQ(info->Checksum, testing::Sha(archive));
  EXPECT_EQ(info->Parts->String(), want->Parts->String());
}

TEST_F(ZipPositionalTest, AnEndedContextEndsTheJob) {
  std::string archive = ZipArchive(Mixed(12, 8));
  auto file = commons::io::FileReader::Open(Write(archive));
  ASSERT_TRUE(file);
  auto section = commons::io::UnreadFileSection(**file);
  ASSERT_TRUE(section);
  auto job = ZipPartsProvider(kEager).PlanPartsAt(*section, section->Size());
  ASSERT_TRUE(job);
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  cancel();
  EXPECT_FALSE(job(ctx));
}

TEST_F(ZipPositionalTest, PlansOnlyWhereItPays) {
  struct Case {
    std::string name;
    std::string archive;
    bool job;
  };
  std::vector<ZipEntry> stored;
  for (int i = 0; i < 10; ++i) {
    stored.push_back(testing::StoredEntry("s" + std::to_string(i), std::string(3000, 'x')));
  }
  const std::vector<Case> cases = {
      {"deflate data to decode", ZipArchive(Mixed(12, 4)), true},
      {"nothing to decode", ZipArchive(stored), false},
      {"one entry of most of the archive",
       ZipArchive({testing::DeflatedEntry("big", testing::RandomBytes(50000, 1)),
                   testing::DeflatedEntry("small", "small")}),
       false},
  };
  ZipPartsProvider provider({.walkers = 4});
  ZipPartsProvider single({.walkers = 1, .onlyWhenFaster = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = commons::io::FileReader::Open(Write(c.archive));
    ASSERT_TRUE(file);
    auto section = commons::io::UnreadFileSection(**file);
    ASSERT_TRUE(section);
    EXPECT_EQ(static_cast<bool>(provider.PlanPartsAt(*section, section->Size())), c.job);
    EXPECT_FALSE(single.PlanPartsAt(*section, section->Size()));
  }
}

}  // namespace
}  // namespace ferrant::blob::zip
