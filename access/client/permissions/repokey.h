// The key of a remote repository's cache: the remote repository's key followed by "-cache". Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace access_client::permissions {

inline constexpr std::string_view kRemoteCacheSuffix = "-cache";

// Whether the key ends with "-cache".
bool IsRemoteCacheRepo(std::string_view repoKey);
// The key without its "-cache" ending; a key without one unchanged.
std::string RemoteRepoKey(std::string_view remoteCacheRepoKey);
// The key followed by "-cache"; an empty key, or one that already ends so, unchanged.
std::string RemoteCacheRepoKey(std::string_view remoteRepoKey);

}  // namespace access_client::permissions
