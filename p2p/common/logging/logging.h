// Logger set-up shared by the tracker and the peer: the logger bearer that every component takes
// its named loggers from, the settings record of one log file, and the trace id of a request
// context.
//
//   auto bearer = InitLogger(ctx, "tracker", home, "info", config);
//   commons::log::LoggerPtr logger = bearer->GetLogger("peer_service");
//
// Threads: a bearer never changes once built and may be used from any number of threads; the
// loggers it hands out are those of commons::log (safe from any thread). InitLogger opens no
// file and never fails: files are opened by their first write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "commons/log/logger_factory.h"
#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/unmarshal.h"

namespace p2p::common {

class LoggerBearer {
 public:
  virtual ~LoggerBearer() = default;
  // The named logger: full line layout into the service log (and standard output).
  virtual commons::log::LoggerPtr GetLogger(std::string_view name) const = 0;
  // Message-only lines into the traffic log.
  virtual commons::log::LoggerPtr GetTrafficLogger() const = 0;
};
using LoggerBearerPtr = std::shared_ptr<const LoggerBearer>;

// A bearer whose loggers are the factory's own; `factory` must not be null.
LoggerBearerPtr NewLoggerBearer(commons::log::LoggerFactoryPtr factory);

// The settings of one log file as the tracker's configuration holds them. Zero and empty values
// mean "the default", which InitLogger fills in; the record itself keeps what was configured.
struct GenericLogConfigAdapter {
  std::string LogFileName;          // "logFileName"
  int MaxSizeInMb = 0;              // "maxSizeInMb"
  int MaxAmountOfFiles = 0;         // "maxAmountOfFiles"
  int MaxAgeInDays = 0;             // "maxAgeInDays"
  bool Decompress = false;          // "decompress": rotated files stay uncompressed
  int KeepLastDecompressed = 0;     // "keepLastDecompressed"
  bool ConsoleOut = false;          // "consoleOut"
  int RotationIntervalSeconds = 0;  // "rotationIntervalSeconds"

  bool operator==(const GenericLogConfigAdapter&) const = default;
};

// The record's keys, for Holder::Unmarshal (a sub-record of the tracker configuration).
const commons::sysconfig::Binding<GenericLogConfigAdapter>& GenericLogConfigAdapterBinding();

// The record read as a commons::log::FileConfig, values as they stand: Compress is the opposite
// of Decompress and Console is ConsoleOut.
commons::log::FileConfigPtr AsFileConfig(const GenericLogConfigAdapter& record);

// The four log files of a service, as its configuration gives them.
class LogConfig {
 public:
  virtual ~LogConfig() = default;
  virtual GenericLogConfigAdapter GetApplicationLogConfig() const = 0;
  virtual GenericLogConfigAdapter GetMetricsLogConfig() const = 0;
  virtual GenericLogConfigAdapter GetRequestLogConfig() const = 0;
  virtual GenericLogConfigAdapter GetTrafficLogConfig() const = 0;
};

// Defaults of a record's zero or empty values.
inline constexpr int kDefaultLogMaxSizeMb = 50;
inline constexpr int kDefaultLogMaxFiles = 7;
inline constexpr int kDefaultLogMaxAgeDays = 7;
inline constexpr int kDefaultLogKeepLastDecompressed = 1;  // 0 for the traffic log

// The record with its defaults filled in: `fileName` for an empty LogFileName, the constants
// above for zero counts (a size of 0 or below, which the writer cannot honour, as well), no
// uncompressed backup for the traffic log (`traffic`). The service log (`application`) is always
// copied to standard output; the others only when ConsoleOut says so.
GenericLogConfigAdapter WithLogDefaults(GenericLogConfigAdapter record, std::string_view fileName,
                                        bool application, bool traffic);

// Builds the logger factory of the service's four files in the home's log folder
// ("<serviceName>-service.log", "-request.log", "-metrics.log", "-traffic.log"), each set by its
// record with the defaults above, the service name on every full-layout line, the level
// `levelName` for every logger (an unknown name means info), and ExtractTraceId as trace id. An
// empty `timer` is the system one. `ctx` is taken for the caller's cancellation habits only: the
// set-up neither blocks nor fails.
LoggerBearerPtr InitLogger(const commons::Context& ctx, std::string_view serviceName,
                           const commons::home::TarvosServiceHome& home, std::string levelName,
                           const LogConfig& config, commons::log::RotationTimer timer = {});

// The text the context holds under "traceid"; empty when it holds none or a value that is not
// text.
std::string ExtractTraceId(const commons::Context& ctx);

}  // namespace p2p::common
