#include "ferrant/blob/zip/zip_parts_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/zip/myzip/reader.h"

namespace ferrant::blob::zip {
namespace {

using testing::ChecksumsMatchRanges;
using testing::ChunkedReader;
using testing::Ranges;
using testing::ZipArchive;
using testing::ZipEntry;
using R = std::vector<std::pair<int64_t, int64_t>>;

// Text-like content that deflate shrinks but does not make trivial.
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"blob ",   "part ", "zip ",     "entry ", "offset ",
                                "digest ", "\n",    "replica ", "42 ",    "store "};
  std::string out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245 + 12345;
    out += words[(x >> 16) % 10];
  }
  out.resize(n);
  return out;
}

ZipEntry StoredA() { return testing::StoredEntry("a.txt", std::string(100, 'A')); }

// 45 bytes in one stored deflate block: 50 compressed bytes.
ZipEntry DeflatedB(bool signature = true) {
  ZipEntry e = testing::DeflatedEntry("b.txt", Text(45, 2), signature);
  e.data = testing::Deflate(e.content, 0);
  return e;
}

ZipEntry Deflated(std::string name, size_t size, uint32_t seed, bool signature = true) {
  return testing::DeflatedEntry(std::move(name), Text(size, seed), signature);
}

commons::Result<Parts> Walk(const std::string& bytes, size_t step = 1 << 20) {
  ChunkedReader in(bytes, step);
  return ZipPartsProvider().CalcParts(in);
}

TEST(ZipPartsTest, WorkedExample) {
  ASSERT_EQ(DeflatedB().Data().size(), 50u);
  struct Case {
    std::string name;
    std::string archive;
    R ranges;
  };
  std::string withComment = ZipArchive({StoredA(), DeflatedB()}) + "appended signature block";
  const std::vector<Case> cases = {
      {"descriptor with signature",
       ZipArchive({StoredA(), DeflatedB()}),
       {{0, 30}, {30, 135}, {135, 165}, {165, 236}, {236, 360}}},
      {"descriptor without signature",
       ZipArchive({StoredA(), DeflatedB(false)}),
       {{0, 30}, {30, 135}, {135, 165}, {165, 232}, {232, 356}}},
      {"bytes after the end record",
       withComment,
       {{0, 30}, {30, 135}, {135, 165}, {165, 236}, {236, 384}}},
      {"unsigned descriptor followed by another entry",
       ZipArchive({Deflated("c", 3000, 5, false), StoredA()}),
       {}},
      {"deflate data larger than the read buffer",
       ZipArchive({Deflated("big1", 300000, 7), Deflated("big2", 100000, 8, false), StoredA()}),
       {}},
      // Long enough that the digest of the compressed bytes moves to a thread of its own.
      {"deflate data of a megabyte",
       ZipArchive({testing::DeflatedEntry("noise", testing::RandomBytes(1100000, 9)),
                   testing::DeflatedEntry("noise2", testing::RandomBytes(700000, 10), false),
                   StoredA()}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Walk(c.archive);
    ASSERT_TRUE(whole) << whole.error().message();
    if (!c.ranges.empty()) {
      EXPECT_EQ(Ranges(*whole), c.ranges);
    }
    EXPECT_TRUE(ChecksumsMatchRanges(*whole, c.archive));
    EXPECT_EQ(whole->PartsList.front()->Start, 0);
    EXPECT_EQ(whole->PartsList.back()->End, static_cast<int64_t>(c.archive.size()));
    for (size_t i = 1; i < whole->PartsList.size(); ++i) {
      EXPECT_EQ(whole->PartsList[i]->Start, whole->PartsList[i - 1]->End);
    }
    // Short reads must not move a single boundary.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4095}}) {
      if (step == 1 && c.archive.size() > 100000) continue;
      auto pieces = Walk(c.archive, step);
      ASSERT_TRUE(pieces) << pieces.error().message();
      EXPECT_EQ(pieces->String(), whole->String()) << "reads of " << step;
    }
  }
}

TEST(ZipPartsTest, Outcomes) {
  enum Outcome { kUnsupported, kHard };
  struct Case {
    std::string name;
    std::string input;
    Outcome outcome;
    std::string message;  // exact, or a prefix when it ends in "…"
    std::optional<commons::Error> failAtEnd = std::nullopt;
  };
  std::string a = testing::LocalEntry(StoredA());
  std::string b = testing::LocalEntry(DeflatedB());
  std::string big = testing::LocalEntry(Deflated("big", 20000, 3));
  ZipEntry garbled = testing::DeflatedEntry("x", "x");
  garbled.data = std::string(40, '\xff');
  std::string corrupt = testing::LocalEntry(garbled);
  ZipEntry stored = StoredA();
  stored.descriptor = true;
  // The descriptor claims one byte more than the deflate stream holds.
  std::string lying = b;
  lying[lying.size() - 8] = static_cast<char>(lying[lying.size() - 8] + 1);
  std::string zip64 = a.substr(0, 30);
  for (int i = 18; i < 22; ++i) zip64[i] = '\xff';
  zip64 += "a.txt" + std::string(1000, 'z');

  const std::vector<Case> cases = {
      {"empty stream", "", kHard, "failed to read part 1: failed to read file header: EOF"},
      {"no central directory", a, kHard, "failed to read part 2: failed to read file header: EOF"},
      {"read failure where a record starts", a, kHard,
       "failed to read part 2: failed to read file header: boom", commons::Errorf("boom")},
      {"read failure inside the data", a.substr(0, 60), kHard,
       "failed to read part 1: failed to copyN: boom", commons::Errorf("boom")},
      {"corrupt deflate data", corrupt, kHard,
       "failed to read part 1: failed to pass decompress zip part: …"},
      {"deflate data cut short", big.substr(0, big.size() / 2), kHard,
       "failed to read part 1: failed to pass decompress zip part: unexpected EOF"},
      {"only the end record", testing::EndRecord(0, 0, 0), kUnsupported, ""},
      {"fewer than 30 bytes", a.substr(0, 29), kUnsupported, ""},
      {"unknown signature", "MZ" + std::string(200, '\x90'), kUnsupported, ""},
      {"stream ends inside the names", a.substr(0, 32), kUnsupported, ""},
      {"stream ends inside stored data", a.substr(0, 100), kUnsupported, ""},
      {"flag bit 3 with the stored method", ZipArchive({stored}), kUnsupported,
       "zip: unsupported compression algorithm"},
      {"stream ends inside deflate names", b.substr(0, 33), kUnsupported, ""},
      {"stream ends before the descriptor", b.substr(0, b.size() - 16), kUnsupported, ""},
      {"stream ends inside the descriptor", b.substr(0, b.size() - 5), kUnsupported, ""},
      {"descriptor disagrees with the deflate data", lying + testing::EndRecord(1, 0, 0),
       kUnsupported, ""},
      {"zip64 size without flag bit 3", zip64, kUnsupported, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedReader in(c.input, 4096);
    if (c.failAtEnd) in.FailAtEnd(*c.failAtEnd);
    auto parts = ZipPartsProvider().CalcParts(in);
    ASSERT_FALSE(parts);
    EXPECT_EQ(IsUnsupportedFormat(parts.error()), c.outcome == kUnsupported);
    const std::string& m = parts.error().message();
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(m.starts_with(c.message.substr(0, c.message.size() - 3))) << m;
    } else {
      EXPECT_EQ(m, c.message);
    }
  }
}

TEST(ZipPartsTest, UnchangedEntriesKeepTheirChecksums) {
  ZipEntry first = Deflated("first.txt", 5000, 1);
  ZipEntry last = StoredA();
  auto v1 = Walk(ZipArchive({first, Deflated("changed", 800, 2), last}));
  auto v2 = Walk(ZipArchive({first, Deflated("changed", 2900, 9), last}));
  ASSERT_TRUE(v1);
  ASSERT_TRUE(v2);
  ASSERT_EQ(v1->PartsList.size(), 7u);
  ASSERT_EQ(v2->PartsList.size(), 7u);
  // Header parts carry no sizes for descriptor entries: only the changed data part and the
  // directory differ, although everything after the change has moved.
  Parts missing = v2->Subtract(*v1);
  ASSERT_EQ(missing.PartsList.size(), 2u);
  EXPECT_EQ(missing.PartsList[0], v2->PartsList[3]);
  EXPECT_EQ(missing.PartsList[1], v2->PartsList[6]);
  EXPECT_NE(v2->PartsList[4]->Start, v1->PartsList[4]->Start);
}

class CentralDirectoryTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    std::string path = ::testing::TempDir() + "cd-" + std::to_string(::getpid()) + "-" +
                       std::to_string(files_.size()) + ".zip";
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
  }
  std::vector<std::string> files_;
};

TEST_F(CentralDirectoryTest, AgreesWithTheWalkOnWellFormedArchives) {
  for (const std::string& archive :
       {ZipArchive({StoredA(), DeflatedB()}), ZipArchive({StoredA(), DeflatedB(false)}),
        ZipArchive({Deflated("x", 9000, 4), StoredA()}, "a comment")}) {
    auto walked = Walk(archive);
    auto direct = CalcPartsUsingCentralDirectory(Write(archive));
    ASSERT_TRUE(walked);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->String(), walked->String());
  }
}

TEST_F(CentralDirectoryTest, Zip64EndRecord) {
  std::string body = testing::LocalEntry(StoredA());
  std::string directory = testing::DirectoryHeader(StoredA(), 0);
  std::string archive = body + directory;
  auto record64 = static_cast<uint64_t>(archive.size());
  std::string end64;
  testing::PutLe32(end64, 0x06064b50);
  testing::PutLe64(end64, 44);
  testing::PutLe16(end64, 45);
  testing::PutLe16(end64, 45);
  testing::PutLe32(end64, 0);
  testing::PutLe32(end64, 0);
  testing::PutLe64(end64, 1);
  testing::PutLe64(end64, 1);
  testing::PutLe64(end64, directory.size());
  testing::PutLe64(end64, body.size());
  std::string locator;
  testing::PutLe32(locator, 0x07064b50);
  testing::PutLe32(locator, 0);
  testing::PutLe64(locator, record64);
  testing::PutLe32(locator, 1);
  archive += end64 + locator + testing::EndRecord(0xffff, 0xffffffff, 0xffffffff);

  auto parts = CalcPartsUsingCentralDirectory(Write(archive));
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(Ranges(*parts), (R{{0, 30}, {30, 135}, {135, static_cast<int64_t>(archive.size())}}));
  EXPECT_TRUE(ChecksumsMatchRanges(*parts, archive));

  // A locator that points outside the file is refused, not followed.
  std::string bad = archive;
  size_t at = archive.size() - 22 - 20 + 8;
  for (size_t i = 0; i < 8; ++i) bad[at + i] = '\x7f';
  auto refused = CalcPartsUsingCentralDirectory(Write(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "zip: not a valid zip file");
}

TEST_F(CentralDirectoryTest, OffsetsAreCheckedAgainstTheFileSize) {
  std::string good = ZipArchive({StoredA(), DeflatedB()});
  const size_t directory = 236;
  auto patch32 = [](std::string s, size_t at, uint32_t v) {
    std::string le;
    testing::PutLe32(le, v);
    s.replace(at, 4, le);
    return s;
  };
  auto patch16 = [](std::string s, size_t at, uint16_t v) {
    std::string le;
    testing::PutLe16(le, v);
    s.replace(at, 2, le);
    return s;
  };
  struct Case {
    std::string name;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"no end record", good.substr(0, 338)},
      {"too short for an end record", "PK\x05\x06"},
      {"header offset past the end", patch32(good, directory + 42, 1u << 30)},
      {"header offset at no local header", patch32(good, directory + 42, 5)},
      {"compressed size past the end", patch32(good, directory + 20, 1u << 31)},
      {"descriptor past the end", patch32(good, directory + 51 + 20, 300)},
      {"more entries than the file can hold", patch16(patch16(good, 338 + 8, 13), 338 + 10, 13)},
      {"directory offset past the end", patch32(good, 338 + 16, 361)},
      {"directory name past the end", patch16(good, directory + 51 + 28, 5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = CalcPartsUsingCentralDirectory(Write(c.archive));
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), "zip: not a valid zip file");
  }
  EXPECT_FALSE(CalcPartsUsingCentralDirectory(::testing::TempDir() + "no-such.zip"));
}

TEST(MyZipReaderTest, SkipsSignaturesWhoseCommentDoesNotFit) {
  // A fake end record inside the comment whose comment length overruns the file must not win.
  std::string comment =
      "xx" + testing::EndRecord(9, 9, 9).substr(0, 20) + std::string("\xff\x00", 2);
  std::string archive = ZipArchive({StoredA()}, comment);
  testing::StringReaderAt r(archive);
  auto reader = myzip::Reader::New(r, static_cast<int64_t>(archive.size()));
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ((*reader)->Files().size(), 1u);
  const auto& f = (*reader)->Files()[0];
  EXPECT_EQ(f.Name, "a.txt");
  EXPECT_EQ(f.HeaderOffset(), 0);
  EXPECT_FALSE(f.HasDataDescriptor());
  EXPECT_EQ(f.CompressedSize64, 100u);
  EXPECT_EQ((*reader)->DirectoryOffset(), 135);
  EXPECT_EQ((*reader)->Comment(), comment);
}

}  // namespace
}  // namespace ferrant::blob::zip
