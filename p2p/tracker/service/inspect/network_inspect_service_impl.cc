#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/inspect/statistics.h"

namespace p2p::tracker::service::inspect {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int64_t kTestTokenLifetimeSecs = 3600;
constexpr auto kDefaultStartDelay = std::chrono::seconds(60);

struct PeerState {
  bool triggered = false;
  bool finished = false;
  bool seeder = false;
  std::vector<Recorder> result{};
};

// What the service and its time-out watchers share; a watcher may outlive the service.
struct TestState {
  std::mutex testReportLock;
  std::optional<tracker_pb::PeerNetworkInspectDescriptor> peerTestDescriptor;
  // The last test's peers; kept while idle, replaced by the next Conduct.
  std::map<std::string, PeerState, std::less<>> peersInTest;
  commons::CancelFunc cancelTimeout;
};

TimePoint fromUnixNanos(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

class NetworkInspectServiceImpl final : public NetworkInspectService {
 public:
  NetworkInspectServiceImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
                            p2p::tracker::config::TrackerConfigPtr config,
                            p2p::common::access_wrapper::AccessWrapperPtr access,
                            p2p::common::authentication::PeerAuthServicePtr auth,
                            NetworkInspectOptions options)
      : ctx_(ctx),
        logger_(std::move(logger)),
        config_(std::move(config)),
        accessClient_(std::move(access)),
        authService_(std::move(auth)),
        options_(std::move(options)),
        state_(std::make_shared<TestState>()) {}

  ~NetworkInspectServiceImpl() override {
    commons::CancelFunc cancel;
    {
      std::lock_guard lock(state_->testReportLock);
      cancel = std::move(state_->cancelTimeout);
    }
    if (cancel) cancel();
  }

  std::optional<tracker_pb::PeerNetworkInspectDescriptor> AssignTest(
      const commons::Context& ctx, std::string_view peerUrl) override {
    std::lock_guard lock(state_->testReportLock);
    if (!state_->peerTestDescriptor) return std::nullopt;
    auto peer = state_->peersInTest.find(peerUrl);
    if (peer == state_->peersInTest.end() || peer->second.triggered) return std::nullopt;
    peer->second.triggered = true;
    logger_->Debugfc(ctx, "Assigning %s to the network test %s", peerUrl,
                     state_->peerTestDescriptor->name());
    return state_->peerTestDescriptor;
  }

  commons::Status Conduct(const commons::Context& ctx, const NetworkInspectDescriptor& d,
                          const std::vector<PeerSnapshot>& peers) override {
    std::lock_guard lock(state_->testReportLock);
    if (state_->peerTestDescriptor) {
      return commons::Unexpected(
          commons::Errorf("test named %s already in progress", state_->peerTestDescriptor->name()));
    }
    // "The first N peers" of a negative N is no list, and a test without a downloading peer
    // measures nothing and, without a time-out, would never end.
    if (d.ServingPeersCount < 0 || d.DownloadingPeersCount < 0) {
      return commons::Unexpected(commons::Errorf(
          "peer counts of a network test must not be negative: %d downloading peers and %d "
          "serving peers",
          d.DownloadingPeersCount, d.ServingPeersCount));
    }
    if (d.DownloadingPeersCount == 0) {
      return commons::Unexpected(
          commons::Errorf("a network test needs at least one downloading peer"));
    }
    const auto available = static_cast<int64_t>(peers.size());
    if (d.ServingPeersCount > available ||
        d.DownloadingPeersCount > available - d.ServingPeersCount) {
      return commons::Unexpected(commons::Errorf(
          "there are not enough peers available for %d downloading peers and %d serving peers",
          d.DownloadingPeersCount, d.ServingPeersCount));
    }

    tracker_pb::PeerNetworkInspectDescriptor order;
    std::map<std::string, PeerState, std::less<>> inTest;
    const int64_t total = d.ServingPeersCount + d.DownloadingPeersCount;
    for (int64_t i = 0; i < total; ++i) {
      const bool seeder = i < d.ServingPeersCount;
      if (seeder) order.add_serving_peers(peers[i].Url);
      inTest[peers[i].Url] = PeerState{.seeder = seeder};
    }

    auto token = makeTestToken(ctx, d);
    if (!token) return commons::Unexpected(token.error());

    const TimePoint now = options_.now();
    const TimePoint start = d.StartInSeconds >= 1 ? now + std::chrono::seconds(d.StartInSeconds)
                                                  : now + kDefaultStartDelay;
    order.set_name(d.Name);
    order.set_test_token(*token);
    order.set_file_size_in_mb(d.FileSizeInMB);
    order.set_peers_should_persist_test_file(d.PeerShouldPersistTestFile);
    order.set_time_to_start(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    order.set_filepath(d.FilePath);
    order.set_delete_file(d.DeleteFile);
    state_->peerTestDescriptor = std::move(order);
    state_->peersInTest = std::move(inTest);

    // The watcher lives under the tracker's context: the request that started the test ends now.
    auto [watchCtx, cancel] = commons::WithCancel(ctx_);
    if (state_->cancelTimeout) state_->cancelTimeout();
    state_->cancelTimeout = cancel;
    if (d.TimeoutInSeconds >= 1) {
      startWatcher(watchCtx, cancel, d.Name, std::chrono::seconds(d.TimeoutInSeconds));
    }
    return {};
  }

  void HandleReport(const commons::Context& ctx, std::string_view testName,
                    std::string_view peerUrl, std::vector<Recorder> results) override {
    std::lock_guard lock(state_->testReportLock);
    if (!state_->peerTestDescriptor) {
      logger_->Warningfc(ctx,
                         "Late test report arrived, not included in original results. test name: "
                         "%s, from: %s",
                         testName, peerUrl);
      return;
    }
    auto peer = state_->peersInTest.find(peerUrl);
    if (peer == state_->peersInTest.end()) return;
    peer->second.finished = true;
    peer->second.result = std::move(results);

    // Seeders' reports must not close the test before every downloader has reported.
    int64_t finished = 0;
    int64_t downloaders = 0;
    for (const auto& [url, s] : state_->peersInTest) {
      if (s.seeder) continue;
      ++downloaders;
      if (s.finished) ++finished;
    }
    std::vector<std::optional<commons::Duration>> fileTimes;
    for (const auto& r : peer->second.result) {
      fileTimes.push_back(r.FileInfo ? std::optional(r.FileInfo->Duration) : std::nullopt);
    }
    logger_->Debugfc(ctx, "Report on network test %s from peer %s (%d/%d). Test executed in %v",
                     testName, peerUrl, finished, downloaders, fileTimes);
    if (finished != downloaders) return;

    collectAndPrintStats(ctx);
    if (state_->cancelTimeout) state_->cancelTimeout();
    state_->peerTestDescriptor.reset();
  }

 private:
  commons::Result<std::string> makeTestToken(const commons::Context& ctx,
                                             const NetworkInspectDescriptor& d) {
    if (!d.FilePath.empty()) {
      if (!authService_) {
        return commons::Unexpected(
            commons::Errorf("couldn't create file token for test case error %+v",
                            commons::Errorf("no Depotry token service")));
      }
      auto token = authService_->GenerateTokenForFilePath(ctx, d.FilePath, d.Authorization);
      if (!token) {
        return commons::Unexpected(
            commons::Errorf("couldn't create file token for test case error %+v", token.error()));
      }
      return token->token;
    }
    auto tokens = accessClient_ ? accessClient_->GetTokenService() : nullptr;
    if (!tokens) {
      return commons::Unexpected(commons::Errorf("couldn't create test case token error %+v",
                                                 commons::Errorf("no access token service")));
    }
    access_client::tokens::TokenRequest request{
        .GrantType = "client_credentials",
        .Scope = access_client::models::TokenValues{{""}},
        .Refreshable = false,
        .ExpiresIn = kTestTokenLifetimeSecs,
        .Payload = d.Name,
        .Audience = access_client::models::TokenValues{{commons::Sprintf("%s@*", "tvmove")}},
    };
    auto reply = tokens->CreateToken(ctx, request);
    if (!reply) {
      return commons::Unexpected(
          commons::Errorf("couldn't create test case token error %+v", reply.error()));
    }
    return reply->TokenValue;
  }

  void startWatcher(commons::Context watchCtx, commons::CancelFunc cancel, std::string name,
                    commons::Duration timeout) {
    commons::SpawnDetached([state = state_, logger = logger_, sleep = options_.sleep,
                            watchCtx = std::move(watchCtx), cancel = std::move(cancel),
                            name = std::move(name), timeout] {
      if (sleep(watchCtx, timeout)) {
        std::lock_guard lock(state->testReportLock);
        if (state->peerTestDescriptor && state->peerTestDescriptor->name() == name) {
          logger->Warningfc(watchCtx, "Test %s timeout!", name);
          state->peerTestDescriptor.reset();
        }
      }
      // Releases the watcher's context from the tracker's.
      cancel();
    });
  }

  // collectAndPrintStats over appendAndSortAllResults.
  void collectAndPrintStats(const commons::Context& ctx) {
    TestResults results;
    for (const auto& [url, s] : state_->peersInTest) {
      if (s.finished) AppendResults(results, url, s.result);
    }
    SortResults(results);
    const auto& order = *state_->peerTestDescriptor;
    TestFacts facts{
        .name = order.name(),
        .startTime = fromUnixNanos(order.time_to_start()),
        .filePath = order.filepath(),
        .servingPeers = {order.serving_peers().begin(), order.serving_peers().end()},
        .fileSizeInMB = order.file_size_in_mb(),
        .persisted = order.peers_should_persist_test_file(),
    };
    logger_->Infofc(ctx, "%s", StatisticsLine(facts, results));
  }

  commons::Context ctx_;
  commons::log::LoggerPtr logger_;
  p2p::tracker::config::TrackerConfigPtr config_;  // not read by the tests
  p2p::common::access_wrapper::AccessWrapperPtr accessClient_;
  p2p::common::authentication::PeerAuthServicePtr authService_;
  NetworkInspectOptions options_;
  std::shared_ptr<TestState> state_;
};

// Reads one key when present and not null; a value of another type is an error.
template <class T>
commons::Status readKey(const nlohmann::json& body, const char* key, T& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
    if (fits) out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
    if (fits) out = it->get<std::string>();
  } else {
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      fits = v <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(v);
    } else if (it->is_number_integer()) {
      const auto v = it->get<int64_t>();
      fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
      if (fits) out = static_cast<T>(v);
    }
  }
  if (!fits) return commons::Unexpected(commons::Errorf("the value of %q has the wrong type", key));
  return {};
}

}  // namespace

commons::Result<NetworkInspectDescriptor> ParseNetworkInspectDescriptor(std::string_view body) {
  // The parser's own messages quote the text around the fault, and the body carries the caller's
  // Authorization: only the position is kept.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return commons::Unexpected(commons::Errorf("the body is not JSON"));
  if (!json.is_object()) {
    return commons::Unexpected(commons::Errorf("the body is not a JSON object"));
  }
  NetworkInspectDescriptor d;
  for (auto s : {readKey(json, "name", d.Name), readKey(json, "filepath", d.FilePath),
                 readKey(json, "authorization", d.Authorization),
                 readKey(json, "timeout_in_seconds", d.TimeoutInSeconds),
                 readKey(json, "file_size_in_mb", d.FileSizeInMB),
                 readKey(json, "serving_peers_count", d.ServingPeersCount),
                 readKey(json, "downloading_peers_count", d.DownloadingPeersCount),
                 readKey(json, "peers_should_persist_file", d.PeerShouldPersistTestFile),
                 readKey(json, "start_in_seconds", d.StartInSeconds),
                 readKey(json, "delete_file", d.DeleteFile)}) {
    if (!s) return commons::Unexpected(s.error());
  }
  return d;
}

NetworkInspectServicePtr NewNetworkInspectService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::config::TrackerConfigPtr config,
    p2p::common::access_wrapper::AccessWrapperPtr access,
    p2p::common::authentication::PeerAuthServicePtr auth, NetworkInspectOptions options) {
  return std::make_shared<NetworkInspectServiceImpl>(ctx, bearer.GetLogger("test-service"),
                                                     std::move(config), std::move(access),
                                                     std::move(auth), std::move(options));
}

}  // namespace p2p::tracker::service::inspect
