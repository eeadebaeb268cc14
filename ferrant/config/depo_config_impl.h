// The connection file reader behind DepoConfig and the file helpers it uses. Private to the
// configuration component and its tests.
#pragma once

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commons/base/error.h"
#include "ferrant/config/depo_config.h"

namespace ferrant::config {

// The three values of the connection file; keys other than these are ignored, absent keys give
// empty text.
struct DepoConfigValues {
  std::string BaseUrl;      // "baseUrl"
  std::string AccessToken;  // "accessToken"
  std::string DepoNodeId;   // "depoNodeId"
};

// Decodes the YAML of a connection file; fails with "can't unmarshal yaml: %v".
commons::Result<DepoConfigValues> DecodeDepoConfig(std::string_view content);

class FileBasedDepoConfig final : public DepoConfig {
 public:
  explicit FileBasedDepoConfig(std::string path) : ConfigPath(std::move(path)) {}

  std::string GetAccessToken() const override;
  std::string GetBaseUrl() const override;
  std::string GetNodeId() const override;
  commons::Status Load() override;
  commons::Status Reload() override;

  const std::string ConfigPath;

 private:
  mutable std::shared_mutex mu_;
  DepoConfigValues values_;
};

// Whether a file exists: no error from its status gives true, "does not exist" gives false, any
// other failure gives true with that error (the read that follows reports it).
std::pair<bool, std::optional<commons::Error>> IsExists(const std::string& path);

// Polls until the file exists, logging "Waiting for file" at each poll.
void WaitForFile(const std::string& path,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(2000));

// Reads a whole file: optionally waits for it first, optionally creates it with `content` when it
// is missing (no caller asks for that). A read failure is "can't read content of file %s" with the
// cause and a stack trace.
commons::Result<std::string> loadFromFile(bool waitForFile, bool createFileIfMissing,
                                          std::string_view content, const std::string& path);

}  // namespace ferrant::config
