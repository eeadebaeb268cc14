#include "ferrant/log/traffic.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "commons/base/format.h"
#include "commons/rotating_writer/rotating_writer.h"
#include "ferrant/log/logger_impl.h"
#include "ferrant/log/traffic_impl.h"

namespace ferrant::log {
namespace {

struct TrafficState {
  std::mutex mu;
  std::optional<TrafficQueue> queue;
  commons::log::LoggerPtr trafficLogger;
};

TrafficState& TheTrafficState() {
  // Never destroyed: detached writer tasks may log while the process exits.
  static auto* state = new TrafficState();
  return *state;
}

commons::log::LoggerPtr TrafficLogger() {
  TrafficState& state = TheTrafficState();
  std::lock_guard lock(state.mu);
  return state.trafficLogger;
}

std::shared_ptr<ferrantLogConfigAdapter> fileSettings(std::string_view pattern,
                                                      std::string_view serviceName) {
  auto cfg = std::make_shared<ferrantLogConfigAdapter>();
  cfg->logFileName = commons::Sprintf(pattern, serviceName);
  return cfg;
}

}  // namespace

void resetTrafficForTest() {
  TrafficState& state = TheTrafficState();
  std::lock_guard lock(state.mu);
  state.queue.reset();
  state.trafficLogger.reset();
}

TrafficQueue NewTraffic(size_t capacity) {
  TrafficQueue queue(std::max<size_t>(capacity, 1));
  TrafficState& state = TheTrafficState();
  std::lock_guard lock(state.mu);
  state.queue = queue;
  return queue;
}

std::optional<TrafficQueue> Traffic() {
  TrafficState& state = TheTrafficState();
  std::lock_guard lock(state.mu);
  return state.queue;
}

bool SendTraffic(const commons::Context& ctx, TrafficEvent event) {
  std::optional<TrafficQueue> queue = Traffic();
  if (!queue) return false;
  return queue->Send(ctx, std::move(event)).has_value();
}

p2p::common::LoggerBearerPtr InitLogger(std::string_view serviceName,
                                        std::string_view serviceInitials,
                                        const commons::home::TarvosServiceHome& home,
                                        std::string levelText, const TrafficLogSettings& traffic,
                                        commons::log::RotationTimer timer) {
  auto trafficCfg = fileSettings("%s-traffic.log", serviceName);
  trafficCfg->maxFileSizeMb = traffic.MaxFileSizeMb;
  trafficCfg->maxFiles = traffic.MaxFiles;
  trafficCfg->rotationIntervalSecs = traffic.RotationIntervalSecs;
  trafficCfg->compress = traffic.Compress;
  trafficCfg->keepLastRotatedDecompressed = traffic.KeepLastDecompressed;
  auto config = std::make_shared<const HomeBoundLoggerConfigAdapter>(
      std::string(serviceInitials), home.LogDir(), home.ArchivedLogDir(), std::move(levelText),
      fileSettings("%s-service.log", serviceName), fileSettings("%s-request.log", serviceName),
      fileSettings("%s-metrics.log", serviceName), std::move(trafficCfg));

  auto bearer = p2p::common::NewLoggerBearer(commons::log::InitLoggerFactory(
      std::move(config), p2p::common::ExtractTraceId, std::move(timer)));

  // The factory shares the service log's writer with the file logger (one writer per path) and
  // has just applied its own settings to it; the file logger's rotation settings stay in force.
  if (auto settings = installedServiceLogSettings(); settings) {
    (void)commons::rotating_writer::Open(*settings);
  }

  TrafficState& state = TheTrafficState();
  std::lock_guard lock(state.mu);
  state.trafficLogger = bearer->GetTrafficLogger();
  return bearer;
}

std::string formatTrafficLine(std::chrono::system_clock::time_point time, std::string_view action,
                              std::string_view remotePeerIp, std::string_view path,
                              int64_t bytesTransferred) {
  const time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string_view peer = remotePeerIp.empty() ? std::string_view("unknown") : remotePeerIp;
  return commons::Sprintf("%s|%s|%s|%s|%s|%d", stamp, "", action, EscapeTrafficField(peer),
                          EscapeTrafficField(ToDepotryPath(path)), bytesTransferred);
}

void LogTraffic(const commons::Context& ctx, std::string_view action, std::string_view remotePeerIp,
                std::string_view path, int64_t bytesTransferred) {
  commons::log::LoggerPtr logger = TrafficLogger();
  if (!logger) return;
  logger->Infofc(ctx, "%s",
                 formatTrafficLine(std::chrono::system_clock::now(), action, remotePeerIp, path,
                                   bytesTransferred));
}

}  // namespace ferrant::log
