#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/config/depo_config_impl.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::config {
namespace {

using commons::osutil::SysError;

// A scalar as its text; null or absent gives empty text; anything else cannot fill a text field.
commons::Result<std::string> ScalarText(const YAML::Node& map, const char* key) {
  YAML::Node node = map[key];
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return commons::Unexpected(commons::Errorf("line %d: cannot unmarshal a %s into the text %s",
                                               node.Mark().line + 1,
                                               node.IsMap() ? "mapping" : "sequence", key));
  }
  return node.Scalar();
}

commons::Status WriteNewFile(const std::string& path, std::string_view content) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return commons::Unexpected(SysError("open", path, errno));
  return commons::io::WriteAll(fd.get(), content, path);
}

}  // namespace

commons::Result<DepoConfigValues> DecodeDepoConfig(std::string_view content) {
  auto fail = [](const std::string& why) {
    return commons::Unexpected(commons::Errorf("can't unmarshal yaml: %v", why));
  };
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  DepoConfigValues values;
  if (!root || root.IsNull()) return values;
  if (!root.IsMap()) return fail("the document is not a mapping");
  for (auto [key, field] :
       {std::pair{"baseUrl", &values.BaseUrl}, std::pair{"accessToken", &values.AccessToken},
        std::pair{"depoNodeId", &values.DepoNodeId}}) {
    auto text = ScalarText(root, key);
    if (!text) return fail(text.error().message());
    *field = std::move(*text);
  }
  return values;
}

std::string FileBasedDepoConfig::GetAccessToken() const {
  std::shared_lock lock(mu_);
  return values_.AccessToken;
}

std::string FileBasedDepoConfig::GetBaseUrl() const {
  std::shared_lock lock(mu_);
  return values_.BaseUrl;
}

std::string FileBasedDepoConfig::GetNodeId() const {
  std::shared_lock lock(mu_);
  return values_.DepoNodeId;
}

commons::Status FileBasedDepoConfig::Load() {
  auto ctx = commons::Context::Background();
  auto content = loadFromFile(true, false, "", ConfigPath);
  if (!content) {
    log::ServiceLogger()->Fatalfc(ctx, "Can't load config from file %v", content.error());
    return commons::Unexpected(content.error());
  }
  auto values = DecodeDepoConfig(*content);
  if (!values) {
    // The decoder's error already reads "can't unmarshal yaml: ...".
    log::ServiceLogger()->Fatalfc(ctx, "%v", values.error());
    return commons::Unexpected(values.error());
  }
  std::unique_lock lock(mu_);
  values_ = std::move(*values);
  return {};
}

commons::Status FileBasedDepoConfig::Reload() {
  auto content = loadFromFile(false, false, "", ConfigPath);
  if (!content) {
    return commons::Unexpected(
        commons::Errorf("can't load depotry config from file %w", content.error()));
  }
  auto values = DecodeDepoConfig(*content);
  if (!values) return commons::Unexpected(values.error());
  {
    std::unique_lock lock(mu_);
    values_ = std::move(*values);
  }
  log::ServiceLogger()->Infofc(commons::Context::Background(),
                               "ferrant depotry config has been refreshed successfully");
  return {};
}

DepoConfigPtr NewFileBasedDepoConfig(std::string path) {
  auto config = std::make_unique<FileBasedDepoConfig>(std::move(path));
  (void)config->Load();
  return config;
}

std::pair<bool, std::optional<commons::Error>> IsExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, std::nullopt};
  int err = errno;
  if (err == ENOENT) return {false, std::nullopt};
  return {true, SysError("stat", path, err)};
}

void WaitForFile(const std::string& path, std::chrono::milliseconds poll) {
  auto ctx = commons::Context::Background();
  while (!IsExists(path).first) {
    log::ServiceLogger()->Infofc(ctx, "Waiting for file %s", path);
    std::this_thread::sleep_for(poll);
  }
  log::ServiceLogger()->Infofc(ctx, "Found file: %s",
                               std::filesystem::path(path).filename().string());
}

commons::Result<std::string> loadFromFile(bool waitForFile, bool createFileIfMissing,
                                          std::string_view content, const std::string& path) {
  log::ServiceLogger()->Debugfc(commons::Context::Background(), "reading content from file: %s",
                                path);
  if (waitForFile) WaitForFile(path);
  if (createFileIfMissing && !IsExists(path).first) {
    if (auto s = WriteNewFile(path, content); !s) return commons::Unexpected(s.error());
  }
  auto bytes = commons::io::ReadFile(path);
  if (!bytes) {
    return commons::Unexpected(
        commons::Errorf("can't read content of file %s: %w", path, bytes.error())
            .WithDetail(commons::CurrentStackTrace()));
  }
  return bytes;
}

}  // namespace ferrant::config
