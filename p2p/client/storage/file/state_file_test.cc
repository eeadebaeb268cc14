#include "p2p/client/storage/file/state_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::client::storage::file {
namespace {

using nlohmann::json;

FileStatePtr Record(std::string name, FileStatus status, std::map<int, int64_t> pieces) {
  auto s = std::make_shared<FileState>();
  s->Filename = std::move(name);
  s->Status = status;
  s->FilePath = "/data/" + s->Filename;
  for (const auto& [index, size] : pieces) {
    s->Pieces[index] = {{static_cast<uint8_t>(index), 0xAB, 0xCD, 0xEF}, size};
    s->Bitfield.resize(static_cast<size_t>(index / 8 + 1));
    s->Bitfield[static_cast<size_t>(index / 8)] |= static_cast<uint8_t>(1u << (index % 8));
  }
  s->Checksum.assign(status == FileStatus::kFileStatusFinished ? 32 : 0, 0x5A);
  s->Size = 3 * 2097152 + 5;
  return s;
}

// The frames of a state file, each read by nlohmann's CBOR reader.
std::vector<json> Frames(const std::string& bytes) {
  std::vector<json> out;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    out.push_back(json::from_cbor(bytes.substr(at + 4, len)));
    at += 4 + len;
  }
  return out;
}

TEST(StateFileTest, FramesAreCborMapsWithTheFieldNames) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.path() + "/state";
  StateFileWriter writer;
  const FileStatePtr a =
      Record("repo/a", FileStatus::kFileStatusDownloading, {{9, 1000}, {0, 2097152}});
  const FileStatePtr b = Record("repo/b", FileStatus::kFileStatusFinished, {{0, 7}});
  const std::vector<FileStatePtr> both{a, b};
  ASSERT_TRUE(writer.Save(path, both));

  const auto frames = Frames(*commons::io::ReadFile(path));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (json{{"Format", "depotry-peer-state"}, {"Version", 1}, {"Records", 2}}));
  const json& first = frames[1];
  EXPECT_EQ(first["Filename"], "repo/a");
  EXPECT_EQ(first["Status"], 3);
  EXPECT_TRUE(first["Checksum"].is_binary());
  EXPECT_TRUE(first["Checksum"].get_binary().empty());
  EXPECT_EQ(first["FilePath"], "/data/repo/a");
  ASSERT_EQ(first["Pieces"].size(), 2u);
  EXPECT_EQ(first["Pieces"][1][0], 9);
  EXPECT_EQ(first["Pieces"][1][1].get_binary(), (std::vector<uint8_t>{9, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(first["Pieces"][1][2], 1000);
  EXPECT_EQ(first["Bitfield"].get_binary(), (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(first["Size"], 3 * 2097152 + 5);

  auto decoded = DecodeStateFile(*commons::io::ReadFile(path));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<FileState>{*a, *b}));
}

TEST(StateFileTest, ASaveWritesTheRecordsGivenNotTheOnesEncodedBefore) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string path = dir.path() + "/state";
  StateFileWriter writer;
  const FileStatePtr b = Record("b", FileStatus::kFileStatusFinished, {{0, 7}});
  std::vector<FileStatePtr> records{Record("a", FileStatus::kFileStatusDownloading, {{0, 1}}), b};
  ASSERT_TRUE(writer.Save(path, records));
  // A new record under a known name is encoded again; a name that is gone is gone.
  records = {b, Record("a", FileStatus::kFileStatusError, {{0, 1}, {1, 1}})};
  ASSERT_TRUE(writer.Save(path, records));
  auto decoded = DecodeStateFile(*commons::io::ReadFile(path));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<FileState>{*records[0], *records[1]}));
  records = {b};
  ASSERT_TRUE(writer.Save(path, records));
  EXPECT_EQ(DecodeStateFile(*commons::io::ReadFile(path)), (std::vector<FileState>{*b}));
}

}  // namespace
}  // namespace p2p::client::storage::file
