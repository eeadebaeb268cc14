#include "ferrant/blob/zip/myzip/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commons/io/reader.h"
#include "ferrant/blob/blob_testutil.h"

namespace ferrant::blob::zip::myzip {
namespace {

using blob::testing::StringReaderAt;
using blob::testing::ZipArchive;
using blob::testing::ZipEntry;

// The contents that the archives of the testdata folder hold. Both were made once with
// Python's zipfile module: python.zip written to a file (sizes in the local headers),
// python-streamed.zip written to a pipe (every entry, stored ones too, with a data descriptor).
const std::string kA = [] {
  std::string s;
  for (int i = 0; i < 5; ++i) s += "stored entry\n";
  return s;
}();
const std::string kB = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}();

std::string Fixture(const std::string& name) {
  return blob::testing::ReadFile(std::string(FERRANT_ZIP_TESTDATA) + "/" + name);
}

// Deflate level 0 keeps the content as it is inside stored blocks, so a flipped content byte
// leaves the deflate data valid and only the checksum can notice.
ZipEntry HandDeflated(bool level0, bool signature) {
  ZipEntry e = blob::testing::DeflatedEntry("d.txt", kB, signature);
  if (level0) e.data = blob::testing::Deflate(e.content, 0);
  return e;
}

// Every entry of the archive, read whole, by name; or the first error met.
commons::Result<std::map<std::string, std::string>> ReadAll(const std::string& archive) {
  StringReaderAt r(archive);
  auto reader = Reader::New(r, r.size());
  if (!reader) return commons::Unexpected(reader.error());
  std::map<std::string, std::string> out;
  for (const File& f : (*reader)->Files()) {
    auto content = (*reader)->Open(f);
    if (!content) return commons::Unexpected(content.error());
    // Small reads: the checks must hold across many of them.
    auto text = commons::io::ReadAll(**content, {.chunk = 7});
    if (!text) return commons::Unexpected(text.error());
    out[f.Name] = *text;
  }
  return out;
}

int64_t Le16At(const std::string& s, int64_t at) {
  return static_cast<uint8_t>(s[static_cast<size_t>(at)]) |
         static_cast<uint8_t>(s[static_cast<size_t>(at) + 1]) << 8;
}

// Where the n-th local entry's data starts, and where the n-th directory header starts.
int64_t DataOffset(const std::string& archive, int n) {
  StringReaderAt r(archive);
  auto reader = Reader::New(r, r.size());
  const int64_t header = (*reader)->Files().at(static_cast<size_t>(n)).HeaderOffset();
  return header + 30 + Le16At(archive, header + 26) + Le16At(archive, header + 28);
}

int64_t DirectoryHeaderOffset(const std::string& archive, int n) {
  StringReaderAt r(archive);
  int64_t at = (*Reader::New(r, r.size()))->DirectoryOffset();
  for (int i = 0; i < n; ++i) {
    at += 46 + Le16At(archive, at + 28) + Le16At(archive, at + 30) + Le16At(archive, at + 32);
  }
  return at;
}

std::string Flip(std::string s, int64_t at, char mask = 0x01) {
  s[static_cast<size_t>(at)] = static_cast<char>(s[static_cast<size_t>(at)] ^ mask);
  return s;
}

TEST(MyZipOpenTest, ReadsStoredAndDeflatedEntriesOfOtherToolsAndHandMadeArchives) {
  const std::map<std::string, std::string> python = {
      {"a.txt", kA}, {"dir/b.txt", kB}, {"empty.txt", ""}};
  const std::map<std::string, std::string> streamed = {{"a.txt", kA}, {"dir/b.txt", kB}};
  const std::map<std::string, std::string> hand = {{"a.txt", kA}, {"d.txt", kB}};
  struct Case {
    std::string name;
    std::string archive;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"python", Fixture("python.zip"), python},
      {"python streamed", Fixture("python-streamed.zip"), streamed},
      {"descriptor with signature",
       ZipArchive({blob::testing::StoredEntry("a.txt", kA), HandDeflated(false, true)}), hand},
      {"descriptor without signature",
       ZipArchive({blob::testing::StoredEntry("a.txt", kA), HandDeflated(false, false)}), hand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.archive.empty());
    auto got = ReadAll(c.archive);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MyZipOpenTest, AFlippedByteGivesTheChecksumError) {
  const std::string python = Fixture("python.zip");
  const std::string streamed = Fixture("python-streamed.zip");
  const std::string hand = ZipArchive({HandDeflated(true, true)});
  const std::string handNoSignature = ZipArchive({HandDeflated(true, false)});
  struct Case {
    std::string name;
    std::string archive;
  } cases[] = {
      {"stored content", Flip(python, DataOffset(python, 0) + 3)},
      {"stored content, sizes in a descriptor", Flip(streamed, DataOffset(streamed, 1) + 3)},
      {"directory CRC of a deflated entry", Flip(python, DirectoryHeaderOffset(python, 1) + 16)},
      {"directory CRC of an entry with a descriptor",
       Flip(streamed, DirectoryHeaderOffset(streamed, 0) + 16)},
      // The descriptor follows the 398 compressed bytes, its CRC after the signature.
      {"descriptor CRC", Flip(streamed, DataOffset(streamed, 0) + 398 + 4)},
      // Content inside stored deflate blocks: the deflate data stays valid.
      {"deflated content", Flip(hand, DataOffset(hand, 0) + 100)},
      {"descriptor CRC without signature",
       Flip(handNoSignature, DataOffset(handNoSignature, 0) +
                                 static_cast<int64_t>(blob::testing::Deflate(kB, 0).size()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAll(c.archive);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "zip: checksum error");
  }
  // The unchanged archives read cleanly, so the flips above are what the check found.
  EXPECT_TRUE(ReadAll(hand));
  EXPECT_TRUE(ReadAll(handNoSignature));
}

TEST(MyZipOpenTest, EntriesThatDoNotMatchTheirDirectoryAreRefused) {
  const std::string python = Fixture("python.zip");
  auto patch16 = [](std::string s, int64_t at, uint16_t v) {
    std::string le;
    blob::testing::PutLe16(le, v);
    s.replace(static_cast<size_t>(at), 2, le);
    return s;
  };
  auto patch32 = [](std::string s, int64_t at, uint32_t v) {
    std::string le;
    blob::testing::PutLe32(le, v);
    s.replace(static_cast<size_t>(at), 4, le);
    return s;
  };
  const int64_t a = DirectoryHeaderOffset(python, 0);  // stored, 65 bytes
  const int64_t b = DirectoryHeaderOffset(python, 1);  // deflated, 398 bytes
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"another method", patch16(python, b + 10, 12), "zip: unsupported compression algorithm"},
      {"more content than declared", patch32(python, a + 24, 64), "zip: not a valid zip file"},
      {"less content than declared", patch32(python, a + 24, 66), "unexpected EOF"},
      {"deflate data cut short", patch32(python, b + 20, 300), "unexpected EOF"},
      {"compressed size past the end", patch32(python, b + 20, 1u << 31),
       "zip: not a valid zip file"},
      {"local header offset at no local header", patch32(python, b + 42, 1),
       "zip: not a valid zip file"},
      // The first block's type becomes the reserved one.
      {"corrupt deflate data", Flip(python, DataOffset(python, 1), 0x02),
       "zip: corrupt deflate data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAll(c.archive);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

}  // namespace
}  // namespace ferrant::blob::zip::myzip
