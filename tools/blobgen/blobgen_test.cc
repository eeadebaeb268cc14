#include "tools/blobgen/blobgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "ferrant/blob/provider.h"

namespace tools::blobgen {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class BlobgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "blobgen-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  // The parts that ferrant itself cuts from the file for the MIME type.
  static ferrant::blob::Parts PartsOf(const std::string& path, std::string_view mime) {
    ferrant::blob::SetBlobLogger(commons::log::NilLogger());
    ferrant::blob::RegisterBlobPartProviders();
    auto file = commons::io::FileReader::Open(path);
    EXPECT_TRUE(file);
    ferrant::blob::BlobInfoProvider bip{ferrant::blob::GetBlobPartsProvider(mime)};
    auto info = bip.Calc(**file);
    EXPECT_TRUE(info) << info.error().message();
    return info ? *info->Parts : ferrant::blob::Parts{};
  }

  fs::path dir_;
};

TEST_F(BlobgenTest, PlainBytesDependOnlyOnTheSeed) {
  ASSERT_TRUE(WritePlain(At("a"), 3 * (1 << 20) + 5, 7));
  ASSERT_TRUE(WritePlain(At("b"), 3 * (1 << 20) + 5, 7));
  ASSERT_TRUE(WritePlain(At("c"), 3 * (1 << 20) + 5, 8));
  std::string a = Slurp(At("a"));
  EXPECT_EQ(a.size(), 3u * (1 << 20) + 5);
  EXPECT_EQ(a, Slurp(At("b")));
  EXPECT_NE(a, Slurp(At("c")));
  // A known prefix pins the generator: a change would silently change every benchmark's data.
  EXPECT_EQ(a.substr(0, 8), std::string("Zv\xf9N\xf7\xfaX\xb3", 8));
}

TEST_F(BlobgenTest, EditsTouchOnlyTheirBytes) {
  const int64_t size = 1 << 20;
  ASSERT_TRUE(WritePlain(At("v0"), size, 1));
  std::string v0 = Slurp(At("v0"));

  ASSERT_TRUE(EditInPlace(At("v0"), At("run"), 1000, 5000, 2));
  std::string run = Slurp(At("run"));
  ASSERT_EQ(run.size(), v0.size());
  EXPECT_EQ(run.substr(0, 1000), v0.substr(0, 1000));
  EXPECT_NE(run.substr(1000, 5000), v0.substr(1000, 5000));
  EXPECT_EQ(run.substr(6000), v0.substr(6000));

  ASSERT_TRUE(EditInsert(At("v0"), At("ins"), size / 2, 100, 3));
  std::string ins = Slurp(At("ins"));
  ASSERT_EQ(ins.size(), v0.size() + 100);
  EXPECT_EQ(ins.substr(0, size / 2), v0.substr(0, size / 2));
  EXPECT_EQ(ins.substr(size / 2 + 100), v0.substr(size / 2));

  ASSERT_TRUE(EditScattered(At("v0"), At("s1"), 16, 4096, 4));
  ASSERT_TRUE(EditScattered(At("v0"), At("s2"), 16, 4096, 4));
  std::string s1 = Slurp(At("s1"));
  EXPECT_EQ(s1, Slurp(At("s2")));
  ASSERT_EQ(s1.size(), v0.size());
  size_t changed = 0;
  for (size_t i = 0; i < s1.size(); ++i) changed += s1[i] != v0[i];
  EXPECT_GT(changed, 4096u);
  EXPECT_LE(changed, 16u * 4096);

  EXPECT_FALSE(EditInPlace(At("v0"), At("bad"), size - 10, 11, 5));
  EXPECT_FALSE(EditInsert(At("v0"), At("bad"), size + 1, 1, 5));
  EXPECT_FALSE(EditInPlace(At("missing"), At("bad"), 0, 1, 5));
}

TEST_F(BlobgenTest, ZipIsValidAndDiffersOnlyInTheReplacedEntry) {
  for (ZipLayout layout : {ZipLayout::kStored, ZipLayout::kDeflatedDescriptors}) {
    SCOPED_TRACE(layout == ZipLayout::kStored ? "stored" : "deflated with descriptors");
    ArchiveRecipe recipe{.seed = 11, .entries = 12, .entry_size = 30000};
    ASSERT_TRUE(WriteZip(At("v0.zip"), recipe, layout));
    ASSERT_TRUE(WriteZip(At("again.zip"), recipe, layout));
    recipe.replace = 5;
    recipe.grow = 1000;
    ASSERT_TRUE(WriteZip(At("v1.zip"), recipe, layout));
    EXPECT_EQ(Slurp(At("v0.zip")), Slurp(At("again.zip")));
    if (layout == ZipLayout::kDeflatedDescriptors) {
      EXPECT_LT(fs::file_size(At("v0.zip")), 12u * 30000 * 3 / 4) << "deflate saved little";
    }

    if (Have("unzip")) {
      for (const char* name : {"v0.zip", "v1.zip"}) {
        EXPECT_EQ(std::system(("unzip -tqq " + At(name) + " >/dev/null").c_str()), 0) << name;
      }
      ASSERT_EQ(
          std::system(("unzip -p " + At("v1.zip") + " data/entry-0005.txt >" + At("e5")).c_str()),
          0);
      EXPECT_EQ(Slurp(At("e5")), EntryContent(recipe, 5));
      EXPECT_EQ(Slurp(At("e5")).size(), 31000u);
    }

    // ferrant cuts each entry apart: only entry 5 and the directory differ. A local header whose
    // sizes wait in a descriptor is the same in both versions.
    auto p0 = PartsOf(At("v0.zip"), "application/zip");
    auto p1 = PartsOf(At("v1.zip"), "application/zip");
    EXPECT_EQ(p0.PartsList.size(), 2u * 12 + 1);
    ASSERT_EQ(p1.PartsList.size(), 2u * 12 + 1);
    std::vector<int64_t> expected;
    if (layout == ZipLayout::kStored) expected.push_back(p1.PartsList[10]->Start);
    expected.push_back(p1.PartsList[11]->Start);
    expected.push_back(p1.PartsList[24]->Start);
    std::vector<int64_t> starts;
    for (const auto& part : p1.Subtract(p0).PartsList) starts.push_back(part->Start);
    EXPECT_EQ(starts, expected);
  }
}

TEST_F(BlobgenTest, TarIsValidAndDiffersOnlyInTheReplacedEntry) {
  ArchiveRecipe recipe{.seed = 12, .entries = 12, .entry_size = 30000};
  ASSERT_TRUE(WriteTar(At("v0.tar"), recipe));
  recipe.replace = 5;
  recipe.grow = 1000;
  ASSERT_TRUE(WriteTar(At("v1.tar"), recipe));
  EXPECT_EQ(fs::file_size(At("v0.tar")) % 10240, 0u);

  if (Have("tar")) {
    ASSERT_EQ(std::system(("tar -tf " + At("v1.tar") + " >" + At("list")).c_str()), 0);
    std::string expected;
    for (int i = 0; i < 12; ++i) expected += EntryName(i) + "\n";
    EXPECT_EQ(Slurp(At("list")), expected);
    ASSERT_EQ(
        std::system(("tar -xOf " + At("v1.tar") + " data/entry-0005.txt >" + At("e5")).c_str()), 0);
    EXPECT_EQ(Slurp(At("e5")), EntryContent(recipe, 5));
  }

  // One part per entry and one for the end blocks; the end may differ in its padding only.
  auto p0 = PartsOf(At("v0.tar"), "application/x-tar");
  auto p1 = PartsOf(At("v1.tar"), "application/x-tar");
  EXPECT_EQ(p0.PartsList.size(), 12u + 1);
  ASSERT_EQ(p1.PartsList.size(), 12u + 1);
  auto missing = p1.Subtract(p0);
  ASSERT_GE(missing.PartsList.size(), 1u);
  ASSERT_LE(missing.PartsList.size(), 2u);
  EXPECT_EQ(missing.PartsList[0]->Start, p1.PartsList[5]->Start);
  if (missing.PartsList.size() == 2) {
    EXPECT_EQ(missing.PartsList[1]->Start, p1.PartsList[12]->Start);
  }
}

TEST_F(BlobgenTest, TextLikeIsWordsAndDeterministic) {
  std::string t = TextLike(5, 10000);
  EXPECT_EQ(t.size(), 10000u);
  EXPECT_EQ(t, TextLike(5, 10000));
  EXPECT_NE(t, TextLike(6, 10000));
  for (char c : t) {
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
                c == '\n')
        << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace tools::blobgen
