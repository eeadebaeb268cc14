// A file state store over a temporary folder, for the storage tests: its own configuration
// service (state file under <tmp>/var/data/peer), real files, the state file read back.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/storage/file/state_file.h"

namespace p2p::client::storage::file::testutil {

inline constexpr int64_t kMiB = 1048576;

class StoreFolder {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string StatePath() const { return dir_.path() + "/var/data/peer/state"; }
  std::string Path(const std::string& name) const { return dir_.path() + "/files/" + name; }

  // A configuration service of its own per store: a listener name registers once per service.
  config::ServicePtr NewConfig(int64_t maxFiles = 0, int64_t maxMb = 0) {
    return config::NewService(bearer, config::ClientConfigBuilder()
                                          .StateFilePath(StatePath())
                                          .MaximumFilesToKeep(maxFiles)
                                          .MaximumMBToKeep(maxMb)
                                          .Build());
  }
  BitfieldStorageServicePtr Open(const config::ServicePtr& service) {
    return NewBitfieldStorageService(commons::Context::Background(), service, bearer);
  }
  BitfieldStorageServicePtr Open(int64_t maxFiles = 0, int64_t maxMb = 0) {
    return Open(NewConfig(maxFiles, maxMb));
  }

  // A file of `content` under files/.
  std::string Write(const std::string& name, const std::string& content) const {
    return dir_.Write("files/" + name, content);
  }
  // A sparse file of `size` bytes under files/.
  std::string Sparse(const std::string& name, int64_t size) const {
    const std::string path = Write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // The records of the state file by name; fails the test when it does not load.
  std::map<std::string, FileState> OnDisk() const {
    std::map<std::string, FileState> out;
    auto records = ReadStateFile(StatePath());
    EXPECT_TRUE(records) << records.error().message();
    if (records) {
      for (FileState& r : *records) out.emplace(r.Filename, std::move(r));
    }
    return out;
  }

  config::testutil::RecordingBearer bearer;

 private:
  commons::sysconfig::testutil::TempDir dir_;
};

}  // namespace p2p::client::storage::file::testutil
