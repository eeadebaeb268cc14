// The Depotry stand-in as a test sees it: the running process plus calls of its control API.
//
//   auto sim = DepotrySim::Start();
//   ASSERT_TRUE(sim) << sim.error().message();
//   auto sha = (*sim)->PutBlob("libs/a/b.bin", "content");
//   auto journal = (*sim)->Journal();  // JSON list, one object per request
//
// Depotry calls (all but the authorized check need "Authorization: Bearer <token>", else 401):
//   GET  /api/system/service_id             200, the id, no line end
//   POST /api/ferrant/register              200, register_reply (default: empty proxy)
//   GET  /api/ferrant/authorized            the refusal set for the Authorization value, else
//                                           200 (401 without the header)
//   GET  /api/storage/<repository path>     200 {"size":"<n>","checksums":{"sha256":"<hex>"}}; 404
//   GET  /api/binary/services/file/<sha256> 200 the blob; 404; 400 for a malformed checksum
//   POST /api/binary/services/parts/<sha256> {"parts":[{"start","end"}]}: the ranges back to
//                                           back; a range past the end gives the bytes that
//                                           exist; a negative or missing bound, or end before
//                                           start, is 400
//   PUT  /<repository path>                 201 {"path","size","checksums":{"sha256"}}
//   POST /api/security/token/path           {"path","expiresIn"} -> 200 {"token","path"}: an
//                                           RS256 token of the --token-key key, "sub" the
//                                           caller's user, "aud" ["tvdep@*"], "scp"
//                                           "path.checksum:<sha1 of path>:read api:*", "iat",
//                                           "exp" = iat + expiresIn, "jti"; with
//                                           strict_token_paths only for indexed paths, else 404
//   POST /api/security/token/filename       {"repoKey","filename","expiresIn"}: the same for
//                                           the indexed file of repoKey with that last
//                                           element (404 when none)
//   POST /api/system/usage                  200 with an empty body (a usage report; the journal
//                                           keeps its headers and, up to 4096 bytes, its body)
//   The two token routes and the usage route accept the sim's bearer token (user "admin"), Basic
//   credentials of --user, and a bearer access token that the --token-key key signed,
//   unexpired, whose "aud" admits "tvdep@*" (user: its "sub"); else 401. A token route's body of
//   another shape is 400.
// Docker registry face (--registry URL of an upstream docker registry; standins/depotry/
// sim_registry.h), routed before the calls above, also under /api/docker/<repoKey>/v2/:
//   GET  /v2/                               401 with "Www-Authenticate: Bearer realm=\"<base>/v2/
//                                           token\",service=\"depotry-sim\"" (base: the
//                                           X-Tarvos-Override-Base-Url, else http://<Host>); 200
//                                           for a caller the token routes accept
//   GET  /v2/token                          Basic --user credentials: 200 {"token": an access
//                                           token of the token key, "aud" ["tvdep@*"]}; else 401
//   GET  /v2/<repo>/manifests/<ref>/p2p     the upstream manifest; its config and layers copied
//                                           into the blob store as <repo>/sha256__<hex>; 200
//                                           {"ManifestV2","Token","ValidFor"}
//   anything else under /v2/<repo>/         relayed upstream; Locations on the base
//   Counted as registry_base, registry_token, registry_p2p and registry_relay. A fault switch with
//   "gzip" true compresses a registry answer of 200 for a request that accepts gzip.
// Targets may be in absolute form (the sim as a proxy); paths are percent-decoded once and
// slashes collapsed; "." or ".." segments, control characters and bad escapes are 400. Every
// route also answers under "/depotry/"; HEAD is answered as GET, without the body.
//
// Control API of depotry-sim (all JSON unless said otherwise; no token needed):
//   GET  /_sim/ping      "pong" once ready
//   GET  /_sim/journal   [{"seq","method","target" (raw),"absolute_form","route","headers":
//                        [{"name","value"}],"client_port","body_length","body_sha256",
//                        "body" (only when at most 4096 bytes),"status","cut"}]
//   GET  /_sim/counters  {"routes":{"<route>":n},"open_connections","max_open_connections",
//                        "busy_connections","max_busy_connections"}; routes are service_id,
//                        register, authorized, storage, file, parts, upload, token_path,
//                        token_filename, usage and other;
//                        connections count only those that carried a Depotry call, and drop
//                        out as soon as their client has closed them; "busy" ones are between
//                        reading a request and finishing its reply
//   POST /_sim/faults    {"method","path","status","body","count" (n or "always"),"delay_ms",
//                        "drop_after_bytes","headers":[{"name","value"}] (added to the reply,
//                        names may repeat),"chunked" (bool),"gzip" (bool)} -> {"id"}; a path
//                        ending in "*"
//                        matches a prefix;
//                        drop_after_bytes cuts an upload after that many request body bytes
//                        (nothing is stored), any other call after that many reply body bytes
//   GET  /_sim/faults    the switches still armed
//   POST /_sim/config    any of {"token","service_id","register_reply" (object or null),
//                        "refusals":{"<Authorization value>":{"status","body"}},
//                        "strict_token_paths" (bool)}
//   GET  /_sim/config    the settings
//   POST /_sim/reset     clears the journal, the counters and the switches
//   GET  /_sim/index     {"<repository path>":"<sha256>"}
//
// Thread safety: the control calls may be made from any thread; Start and destruction by the
// owner only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/standin_process.h"

namespace standins::testing {

// Where the build put depotry-sim.
std::string DepotrySimProgram();

struct DepotrySimOptions {
  std::string program = DepotrySimProgram();
  std::string token = "sim-token";
  std::string service_id = "tvdep@sim-node";
  std::string user{};            // --user NAME:PASSWORD when not empty
  std::string token_key_file{};  // --token-key when not empty
  std::string registry{};        // --registry URL when not empty: the docker registry face
};

class DepotrySim {
 public:
  static commons::Result<std::unique_ptr<DepotrySim>> Start(DepotrySimOptions options = {});

  StandinProcess& process() { return *process_; }
  const std::string& base_url() const { return process_->base_url(); }
  uint16_t port() const { return process_->port(); }
  // base_url() followed by a target that starts with "/".
  std::string Url(std::string_view target) const;
  // The token the sim accepts, as last set through this object.
  const std::string& token() const { return token_; }
  // "Bearer <token>".
  std::string Bearer() const { return "Bearer " + token_; }
  HeaderList AuthHeaders() const { return {{"Authorization", Bearer()}}; }

  commons::Result<nlohmann::json> Journal() const;
  commons::Result<nlohmann::json> Counters() const;
  // The count of one route ("file", "upload", ...); 0 when never called.
  commons::Result<uint64_t> RouteCount(std::string_view route) const;
  commons::Result<nlohmann::json> Index() const;
  // Inputs are ordered JSON, so that a register_reply goes out with its keys as written.
  commons::Result<uint64_t> AddFault(const nlohmann::ordered_json& fault) const;
  // Changes the sim's settings; a new "token" is remembered for Bearer().
  commons::Status Configure(const nlohmann::ordered_json& config);
  commons::Status Reset() const;

  // Stores the bytes under the repository path (no leading "/" needed) and returns their
  // SHA-256 as the sim reports it.
  commons::Result<std::string> PutBlob(std::string_view repo_path, std::string_view bytes) const;
  // A download token for the repository path ("/api/security/token/path"), as a peer gets one.
  commons::Result<std::string> DownloadToken(std::string_view repo_path,
                                             int64_t expires_in_secs = 3600) const;

 private:
  DepotrySim(std::unique_ptr<StandinProcess> process, std::string token)
      : process_(std::move(process)), token_(std::move(token)) {}
  commons::Result<nlohmann::json> GetJson(std::string_view target) const;
  commons::Result<FetchResponse> PostControl(std::string_view target, std::string body) const;

  std::unique_ptr<StandinProcess> process_;
  std::string token_;
};

// The first value of a header in a journal entry, compared without regard to case.
std::optional<std::string> JournalHeader(const nlohmann::json& entry, std::string_view name);

}  // namespace standins::testing
