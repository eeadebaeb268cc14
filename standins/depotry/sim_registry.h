// The Depotry stand-in's docker registry face, over an upstream registry (--registry URL):
//   GET /v2/                 401 with a Bearer challenge whose realm is "<base>/v2/token", 200 for
//                            a registry token;
//   GET /v2/token            Basic --user credentials: 200 {"token": an access token of the sim's
//                            key, audience "tvdep@*"}; else 401;
//   .../manifests/<ref>/p2p  the upstream manifest with its config and layer blobs copied into the
//                            blob store, indexed as "<repository>/sha256__<hex>", answered as
//                            {"ManifestV2","Token","ValidFor"};
//   anything else under /v2/<repository>/...  relayed upstream with its status, headers and body,
//                            Locations rebuilt on the base.
// The same answers under /api/docker/<repoKey>/v2/..., which names the repository
// "<repoKey>/<rest>". The base is X-Tarvos-Override-Base-Url, else "http://" and the Host.
// Relayed bodies are held whole in memory (registry calls of tests: manifests and layers of a
// few MiB).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/http/header/header.h"
#include "standins/depotry/sim_routes.h"
#include "standins/depotry/sim_state.h"

namespace standins::depotry {

struct RegistryRequest {
  std::string method;
  std::string path;   // decoded, without a leading /depotry
  std::string query;  // raw, without "?"
  commons::http::header::Header headers;
  std::string body;
};

// The counter name of a registry request ("registry_base", "registry_token", "registry_p2p",
// "registry_relay"), or nothing for a path the registry face does not serve.
std::optional<std::string_view> RegistryRouteName(std::string_view path);

Reply AnswerRegistry(SimState& state, const std::string& registry_url, const RegistryRequest& req);

}  // namespace standins::depotry
