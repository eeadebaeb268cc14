#include "access/client/permissions/repokey.h"

namespace access_client::permissions {

bool IsRemoteCacheRepo(std::string_view repoKey) { return repoKey.ends_with(kRemoteCacheSuffix); }

std::string RemoteRepoKey(std::string_view remoteCacheRepoKey) {
  if (IsRemoteCacheRepo(remoteCacheRepoKey)) {
    remoteCacheRepoKey.remove_suffix(kRemoteCacheSuffix.size());
  }
  return std::string(remoteCacheRepoKey);
}

std::string RemoteCacheRepoKey(std::string_view remoteRepoKey) {
  std::string out(remoteRepoKey);
  if (!out.empty() && !IsRemoteCacheRepo(out)) out += kRemoteCacheSuffix;
  return out;
}

}  // namespace access_client::permissions
