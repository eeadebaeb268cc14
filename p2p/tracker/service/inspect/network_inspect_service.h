// Network tests: an administrator makes chosen peers download one file from each other at once
// and reads the timings in the log.
//
//   auto tests = NewNetworkInspectService(ctx, bearer, config, access, auth);
//   tests->Conduct(ctx, descriptor, peerService->GetPeerSnapshots(ctx, true));   // REST
//   auto order = tests->AssignTest(ctx, peerUrl);         // in the peer's heartbeat reply
//   tests->HandleReport(ctx, name, peerUrl, records);     // the peer's download summaries
//
// At most one test runs. Conduct takes the first serving + downloading peers of the snapshots, the
// first ones serving; every peer of the test gets the order once; when the last downloading peer
// has reported, one statistics line goes to the log ("test-service") and the test ends. A test
// with a time-out ends without statistics when that time passes first.
//
// Thread safety: every operation may be called from any task; all of them, and the time-out
// watcher, serialise on one lock, held also while Conduct asks for the test token. AssignTest is
// called under the registry's peer lock, so nothing here calls back into the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/common/model/stats.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/peer/collaborators.h"

namespace p2p::tracker::service::inspect {

using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::common::model::stats::Recorder;

// The REST body of a test order, JSON keys in comments.
struct NetworkInspectDescriptor {
  std::string Name{};                      // "name"
  std::string FilePath{};                  // "filepath": non-empty downloads this Depotry file
  std::string Authorization{};             // "authorization": the caller's, for FilePath's token
  int32_t TimeoutInSeconds = 0;            // "timeout_in_seconds": below 1, none
  int32_t FileSizeInMB = 0;                // "file_size_in_mb": of the generated file
  int64_t ServingPeersCount = 0;           // "serving_peers_count"
  int64_t DownloadingPeersCount = 0;       // "downloading_peers_count"
  bool PeerShouldPersistTestFile = false;  // "peers_should_persist_file"
  int64_t StartInSeconds = 0;              // "start_in_seconds": below 1, 60 s
  bool DeleteFile = false;                 // "delete_file"
};

// The body as a descriptor; absent keys keep their zero values. The error never quotes the body,
// which carries the caller's credential.
commons::Result<NetworkInspectDescriptor> ParseNetworkInspectDescriptor(std::string_view body);

class NetworkInspectService : public p2p::tracker::service::peer::NetworkInspectService {
 public:
  // Starts a test over the first peers of `peers`; fails, starting nothing, while a test runs,
  // with counts it cannot meet, or without a test token.
  virtual commons::Status Conduct(const commons::Context& ctx,
                                  const NetworkInspectDescriptor& descriptor,
                                  const std::vector<PeerSnapshot>& peers) = 0;
  // A peer's download summaries; what does not fit the running test is logged or ignored.
  virtual void HandleReport(const commons::Context& ctx, std::string_view testName,
                            std::string_view peerUrl, std::vector<Recorder> results) = 0;
};
using NetworkInspectServicePtr = std::shared_ptr<NetworkInspectService>;

struct NetworkInspectOptions {
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Waits for the test's time-out or until `ctx` ends; true when the time passed. Tests replace
  // it to end a test without waiting.
  std::function<bool(const commons::Context& ctx, commons::Duration d)> sleep =
      [](const commons::Context& ctx, commons::Duration d) { return bool(ctx.SleepFor(d)); };
};

// Logger "test-service". `ctx` is the tracker's: the time-out watchers run under it, not under
// the request that started the test. The access wrapper's token service makes the tokens of
// generated-file tests, `auth` the Depotry download tokens of file tests.
NetworkInspectServicePtr NewNetworkInspectService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::config::TrackerConfigPtr config,
    p2p::common::access_wrapper::AccessWrapperPtr access,
    p2p::common::authentication::PeerAuthServicePtr auth, NetworkInspectOptions options = {});

}  // namespace p2p::tracker::service::inspect
