// The traffic log: the record of every transfer of parts between ferrant services.
//
// The transfer code puts one TrafficEvent per transfer step on the process-wide traffic queue
// (SendTraffic); the traffic aggregator (ferrant/server/traffic_aggregator.h) creates that queue,
// sums the events per action, peer and path over a period, and writes one line per sum with
// LogTraffic:
//   20240305140709||UPLOAD|10.1.2.3|libs:org/x.jar|1048576
// The line goes, alone, to ferrant-traffic.log in the log folder and to standard output, through
// the shared logger factory that InitLogger builds. The peer and path fields come from outside
// (request headers and bodies): control characters and "|" in them are written as percent
// escapes ("%0A", "%7C"), so a line cannot be split or forged; other text is written unchanged.
//
// Threads: everything here is safe from any thread. InitLogger runs at start-up, after Init and
// before the aggregator starts; LogTraffic before it writes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/log/logger_factory.h"
#include "commons/sysenv/home/home.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/traffic_text.h"

namespace ferrant::log {

// "UPLOAD" or "DOWNLOAD", set by the producers.
using TrafficAction = std::string;
inline constexpr std::string_view kTrafficUpload = "UPLOAD";
inline constexpr std::string_view kTrafficDownload = "DOWNLOAD";

struct TrafficEvent {
  commons::Context Ctx = commons::Context::Background();  // the request's context
  TrafficAction Action{};
  std::string RemotePeerIp{};  // may be empty
  std::string Path{};          // repository path: key/rest
  int64_t BytesTransferred = 0;
};

using TrafficQueue = commons::Channel<TrafficEvent>;

// Creates the process-wide traffic queue with `capacity` (at least 1) and returns it; a queue
// made before is replaced (its producers keep theirs).
TrafficQueue NewTraffic(size_t capacity);
// The process-wide traffic queue; none before NewTraffic.
std::optional<TrafficQueue> Traffic();
// Puts the event on the traffic queue, waiting while it is full (until `ctx` ends). Returns
// false when the event was dropped: the queue is closed, not made yet, or `ctx` ended first.
bool SendTraffic(const commons::Context& ctx, TrafficEvent event);

// The five traffic-log settings of the configuration.
struct TrafficLogSettings {
  int MaxFileSizeMb = 25;
  int MaxFiles = 10;
  int RotationIntervalSecs = 0;
  bool Compress = true;
  int KeepLastDecompressed = 0;
};

// Builds the shared logger factory of the service's log files ("<serviceName>-service.log",
// "-request.log", "-metrics.log", "-traffic.log" in the home's log folder; only the traffic log
// takes `traffic`, the others 25 MB, 10 files, 7 days, uncompressed), with `serviceInitials` on
// its full-layout lines and `levelText` for every logger, and keeps its traffic logger for
// LogTraffic. The service log file stays in the hands of the file logger installed by Init: its
// writer keeps the file logger's settings. An empty `timer` is the system one. Returns the bearer
// over the factory.
p2p::common::LoggerBearerPtr InitLogger(std::string_view serviceName,
                                        std::string_view serviceInitials,
                                        const commons::home::TarvosServiceHome& home,
                                        std::string levelText, const TrafficLogSettings& traffic,
                                        commons::log::RotationTimer timer = {});

// Writes the traffic line of one (summed) transfer at info level through the kept traffic
// logger, with `ctx`. Does nothing before InitLogger.
void LogTraffic(const commons::Context& ctx, std::string_view action, std::string_view remotePeerIp,
                std::string_view path, int64_t bytesTransferred);

// Shared with the tracker's traffic line.
using p2p::common::model::usage::EscapeTrafficField;
using p2p::common::model::usage::ToDepotryPath;

// The traffic line without its line break, at `time` (written in UTC as YYYYMMDDHHMMSS).
std::string formatTrafficLine(std::chrono::system_clock::time_point time, std::string_view action,
                              std::string_view remotePeerIp, std::string_view path,
                              int64_t bytesTransferred);

}  // namespace ferrant::log
