#include "ferrant/server/ferrant.h"
#include "commons/io/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commons/base/channel.h"
#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/sysenv/home/home.h"
#include "ferrant/blob/provider.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/log/traffic.h"
#include "ferrant/server/http_service.h"
#include "ferrant/server/tracker_embedding.h"
#include "ferrant/services/access/client_wrapper.h"
#include "ferrant/services/access/token_service.h"
#include "ferrant/services/registration/registration.h"
#include "ferrant/store/blob_store.h"
#include "ferrant/transfer/receiving/tx_cleanup.h"
#include "ferrant/transfer/routes/bulk_routes.h"
#include "ferrant/transfer/service.h"
#include "ferrant/utils/recover.h"
#include "p2p/common/signals/profiling.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

#ifndef FERRANT_VERSION
#define FERRANT_VERSION "0.0.0-dev"
#endif

namespace ferrant::server {
namespace {

constexpr std::string_view kServiceIdPath = "api/system/service_id";
constexpr std::string_view kDepotryServicePrefix = "tvdep@";
constexpr std::string_view kOwnServicePrefix = "tvmove@";
constexpr size_t kMaxServiceIdBytes = 100;
constexpr size_t kMaxLoggedBodyBytes = 100;

bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The folder and its missing parents with `mode`; an entry of another kind in its place fails.
commons::Status MakeDirs(const std::string& path, mode_t mode) {
  if (auto made = commons::home::EnsureDirExists(path, mode); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return commons::Unexpected(commons::Errorf("mkdir %s: not a directory", path));
  }
  return {};
}

store::BlobStorePtr initBlobStore(const config::AppConfig& config) {
  const auto& internal = config.GetFerrantInternalConfig();
  if (internal.GetBlobStoreType() == "fs") {
    std::string path = internal.GetBlobStoreDiskPath();
    log::Infof("Using File System Blob Store configured in: %s", path);
    return store::NewFileBlobStore(path);
  }
  log::Infof("Using Depotry Blob Store in address: %s", config.GetDepoConfig().GetBaseUrl());
  return store::NewDepotryBlobStore(config.GetDepoConfig(), httpclient::InternalClient());
}

void printLoadedBlobInfoPartsProviders() {
  for (const auto& type : blob::GetBlobInfoPartsProviderTypes()) {
    log::Infof("Supporting mime-type: %s", type);
  }
}

// Kept for the whole process: the listener serves until the process exits.
void startProfiling(const config::FerrantInternalConfig& internal) {
  // Read before the switch: a bad host or port ends the start-up even while profiling is off,
  // not on the day it is turned on.
  std::string host = internal.GetProfilingListenHost();
  int port = internal.GetProfilingListenPort();
  if (!internal.IsProfilingEnabled()) return;
  log::Infof("registering profiling endpoints: %s:%d", host, port);
  auto server = std::shared_ptr<platform::http::Server>(platform::http::NewServer(
      {.host = host, .port = static_cast<uint16_t>(port), .logger = log::ServiceLogger()},
      p2p::common::signals::ProfilingHandler("/pprof")));
  if (auto started = server->Start(); !started) {
    log::Fatalf("Profiling listener failed: %v", started.error());
  }
  commons::SpawnDetached(utils::Guarded([server] {
    auto ended = server->Serve();
    log::Fatalf("Profiling listener failed: %v", ended ? commons::Errorf("closed") : ended.error());
  }));
}

// A time limit from a setting; a value past a century is no limit in practice and must not
// overflow the clock's arithmetic.
commons::Duration LimitSeconds(int64_t seconds) {
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kCentury));
}

commons::Status listen(const commons::Context& ctx, const config::FerrantInternalConfig& internal,
                       std::shared_ptr<const platform::http::Router> router) {
  int port = internal.GetInternalPort();
  log::Infof("Ferrant listening on localhost:%d\n", port);
  log::Infof("Local transaction directory: %s\n", internal.GetTxDir());
  auto server = platform::http::NewServer(
      {.host = "127.0.0.1",
       .port = static_cast<uint16_t>(port),
       .logger = log::ServiceLogger(),
       .log_requests = true,
       .base_context = ctx,
       .max_connections = static_cast<size_t>(internal.GetHttpMaxConnections()),
       .idle_timeout = LimitSeconds(internal.GetHttpIdleTimeoutSecs()),
       .head_timeout = LimitSeconds(internal.GetHttpHeaderTimeoutSecs())},
      platform::http::AsHandler(std::move(router)));
  if (auto started = server->Start(); !started) return started;
  auto served = server->Serve();
  // The server is left running down with the process: the exit follows at once.
  (void)server.release();
  if (served) return commons::Unexpected(commons::Errorf("http server stopped"));
  return served;
}

[[noreturn]] void doShutdown(const config::AppConfig& config,
                             const services::access::ClientWrapper& clientWrapper,
                             commons::Channel<std::string>& trackerCloseChan,
                             const TrafficListenerPtr& trafficListener,
                             const commons::Error& serveErr) {
  std::string note = "Ferrant is shutting down";
  (void)trackerCloseChan.TrySend(note);
  if (trafficListener) {
    auto [ctx, cancel] =
        commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(2));
    (void)trafficListener->Stop(ctx);
    // Give the last traffic lines a short chance to reach the file.
    (void)trafficListener->WaitStopped(ctx);
    cancel();
  }
  if (auto unregistered = clientWrapper.UnregisterFromRouter(config); !unregistered) {
    log::Errorf("%v", unregistered.error());
  }
  log::Fatalf("%v", serveErr);
}

}  // namespace

std::string_view FerrantVersion() { return FERRANT_VERSION; }

commons::Result<std::string> ServiceIdUrl(std::string_view baseUrl) {
  return config::JoinBaseUrl(baseUrl, kServiceIdPath);
}

bool IsAcceptedDepotryServiceId(std::string_view id) {
  if (!id.starts_with(kDepotryServicePrefix) || id.size() > kMaxServiceIdBytes) return false;
  std::string_view instance = id.substr(kDepotryServicePrefix.size());
  return !instance.empty() && std::all_of(instance.begin(), instance.end(), IsIdChar);
}

std::string OwnServiceId(std::string_view depotryServiceId) {
  size_t at = depotryServiceId.find('@');
  return std::string(kOwnServicePrefix) + std::string(depotryServiceId.substr(at + 1));
}

std::chrono::seconds ServiceIdRetryPause(int attempt) {
  return std::chrono::seconds(std::min(2 * attempt, 60));
}

commons::Status calcAndSetServiceId(const commons::Context& ctx, config::AppConfig& config,
                                    ServiceIdOptions options) {
  if (!options.sleep) options.sleep = [&ctx](std::chrono::seconds d) { (void)ctx.SleepFor(d); };
  if (!options.fatal) options.fatal = config::DefaultFatalHandler();
  httpclient::HttpClient& client =
      options.client != nullptr ? *options.client : httpclient::InternalClient();

  for (int attempt = 0;; ++attempt) {
    if (auto alive = ctx.Check(); !alive) return alive;
    auto url = ServiceIdUrl(config.GetDepoConfig().GetBaseUrl());
    if (!url) {
      options.fatal("Invalid Depotry base url");
      return commons::Unexpected(commons::Errorf("Invalid Depotry base url"));
    }
    const std::map<std::string, std::string> headers = {
        {"Authorization", "Bearer " + config.GetDepoConfig().GetAccessToken()}};
    auto pause = ServiceIdRetryPause(attempt);
    auto reply = client.DoRequest(ctx, httpclient::CallKind::kControl, "GET", *url, nullptr,
                                  std::nullopt, &headers, 0);
    if (!reply) {
      log::Errorf("Error retrieving service id from Depotry %v", reply.error());
      options.sleep(pause);
      continue;
    }
    auto body = commons::io::ReadAll(*reply->body);
    reply->body->Close();
    if (reply->status != 200) {
      std::string text = body ? body->substr(0, kMaxLoggedBodyBytes) : std::string();
      log::Warnf("Received response from %s with code %s and body %s", *url,
                 platform::http::StatusLine(reply->status), text);
      options.sleep(pause);
      continue;
    }
    if (!body) {
      options.sleep(pause);
      log::Errorf("Error retrieving service id from Depotry %v", body.error());
      continue;
    }
    log::Infof("Depotry service id: %s", *body);
    if (!IsAcceptedDepotryServiceId(*body)) {
      options.sleep(pause);
      log::Infof("Invalid Depotry service id: %s", *body);
      continue;
    }
    config.GetFerrantInternalConfig().SetServiceId(OwnServiceId(*body));
    return {};
  }
}

void Start(const commons::Context& ctx) {
  auto home = commons::home::Create("ferrant");
  if (!home) log::Fatalf("Could not get ferrant home %v", home.error());
  log::Infof("Ferrant is starting");

  auto config =
      config::NewAppConfig((*home)->EtcDir(), (*home)->DataDir(), (*home)->SystemConfigFile());
  auto& internal = config->GetFerrantInternalConfig();

  std::string level = internal.GetLogLevel();
  log::Init((*home)->LogDir() + "/ferrant-service.log", level);
  blob::SetBlobLogger(log::ServiceLogger());

  log::TrafficLogSettings traffic;
  traffic.MaxFileSizeMb = static_cast<int>(internal.GetTrafficLogMaxFileSizeMb());
  traffic.MaxFiles = static_cast<int>(internal.GetTrafficLogMaxFiles());
  traffic.RotationIntervalSecs = static_cast<int>(internal.GetTrafficLogRotationIntervalSecs());
  traffic.Compress = internal.GetTrafficLogCompress();
  traffic.KeepLastDecompressed = static_cast<int>(internal.GetTrafficLogKeepLastDecompressed());
  // The bearer lives as long as the process: the loggers it made are in use until the exit.
  static auto bearer = log::InitLogger("ferrant", "tvmove", **home, level, traffic);
  (void)bearer;

  auto trafficListener = startTrafficListener(
      {.EventsChannelSize = static_cast<int>(internal.GetTrafficEventsChannelSize()),
       .IntervalSecs = static_cast<int>(internal.GetTrafficLogIntervalSecs())});

  log::Infof("Ferrant configured successfully");
  log::Infof("Ferrant Version: %s", FerrantVersion());
  blob::RegisterBlobPartProviders();
  printLoadedBlobInfoPartsProviders();

  StartWithConfig(ctx, std::move(config), std::move(trafficListener));
}

void StartWithConfig(const commons::Context& ctx, config::AppConfigPtr config,
                     TrafficListenerPtr trafficListener) {
  auto& internal = config->GetFerrantInternalConfig();

  startProfiling(internal);

  httpclient::InitInternalClient(
      internal.IsSkipVerifyCertificate(),
      static_cast<int>(internal.GetMaxConnectionsPerHostInternalClient()),
      std::chrono::seconds(internal.GetHttpClientStallTimeoutSecs()));

  try {
    (void)calcAndSetServiceId(ctx, *config);
  } catch (...) {
    utils::RecoverFromPanic();
  }
  log::Infof("ferrant service id: %s", internal.GetServiceId());

  services::access::ClientWrapper clientWrapper;
  clientWrapper.InitAccessClientWithRouter(*config);

  std::shared_ptr<store::BlobStore> blobStore = initBlobStore(*config);

  commons::Channel<std::string> trackerCloseChan(1);
  auto tracker = std::make_shared<TrackerHandlerWrapper>();
  if (internal.IsP2pTrackerEnabled()) {
    tracker->Set(InitPeerTracker(ctx, *config, blobStore, clientWrapper, trackerCloseChan));
  }

  auto accessClient = clientWrapper.GetAccessClient();
  auto tokenService = services::access::getTokenService(internal, accessClient);
  if (!tokenService) log::Fatalf("ferrant service id is missing");

  std::string txDir = internal.GetTxDir();
  if (auto made = MakeDirs(txDir, 0700); !made) {
    log::Fatalf("Could not create tx dir: %s %v", txDir, made.error());
  }

  auto transferService =
      std::make_shared<const transfer::TransferService>(transfer::TransferService{
          .ctx = ctx, .config = config, .blobStore = std::move(blobStore), .txDir = txDir});
  transfer::StartTxDirCleanup(transferService);

  HttpServiceOptions options;
  options.depotry_base_url = config->GetDepoConfig().GetBaseUrl();
  options.authentication_provider = internal.GetAuthProvider();
  options.is_p2p_tracker_enabled = [config] {
    return config->GetFerrantInternalConfig().IsP2pTrackerEnabled();
  };
  // Without an access client the configuration route refuses every token on its own.
  if (accessClient) options.token_service = tokenService;
  options.tracker = tracker;
  options.transfer = transfer::NewTransferHandlers(transferService);
  auto router = NewFerrantHttpHandler(std::move(options));
  if (!router) log::Fatalf("%v", router.error());

  commons::SpawnDetached(utils::Guarded([ctx, config] {
    (void)services::registration::RegisterFerrant(ctx, *config, FerrantVersion());
  }));

  auto served = listen(ctx, internal, *router);
  commons::Error serveErr = served ? commons::Errorf("http server stopped") : served.error();
  doShutdown(*config, clientWrapper, trackerCloseChan, trafficListener, serveErr);
}

}  // namespace ferrant::server
