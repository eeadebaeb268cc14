// Logger set-up shared by the tracker and the peer: the logger bearer that every component takes
// its named loggers from, the settings record of one log file with the defaults of a service's
// four log files, and the trace id of a request context.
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

// The logging part of a service's configuration: its level and its four log files. Every
// operation is cheap and safe from any thread (see p2p/common/config/common_config.h).
class LogConfig {
 public:
  virtual ~LogConfig() = default;
  virtual GenericLogConfigAdapter GetApplicationLogConfig() const = 0;
  // The level name; empty or unknown means info.
  virtual commons::log::LoggerLevel GetLogLevel() const = 0;
  virtual GenericLogConfigAdapter GetMetricsLogConfig() const = 0;
  virtual GenericLogConfigAdapter GetRequestLogConfig() const = 0;
  virtual GenericLogConfigAdapter GetTrafficLogConfig() const = 0;
};

// Whether the level, in any case, is debug or trace.
bool IsLevelDebugOrBelow(const LogConfig& config);

// Defaults of a record's zero or empty values.
inline constexpr int kDefaultLogMaxSizeMb = 50;
inline constexpr int kDefaultLogMaxFiles = 7;
inline constexpr int kDefaultLogMaxAgeDays = 7;
inline constexpr int kDefaultLogRotationIntervalSecs = 0;
inline constexpr int kDefaultLogKeepLastDecompressed = 1;  // 0 for the traffic log

// One log file's settings around what was configured: the configured value where it is set,
// else the container's default. A size of 0 or below, which the writer cannot honour, takes the
// default too. The console copy is on when the container says so, else as configured.
class LogContextContainer final : public commons::log::FileConfig {
 public:
  LogContextContainer(std::string defaultFileName, commons::log::FileConfigPtr configured,
                      int defaultMaxFiles, int defaultRotationIntervalSecs, bool console,
                      int defaultKeepLastDecompressed);

  bool Compress() const override;
  bool Console() const override;
  std::string FileName() const override;
  int KeepLastDecompressed() const override;
  int MaxAgeDays() const override;
  int MaxFiles() const override;
  int MaxSizeMb() const override;
  int RotationIntervalSecs() const override;

 private:
  const std::string defaultFileName_;
  const commons::log::FileConfigPtr configured_;
  const int defaultMaxFiles_;
  const int defaultRotationIntervalSecs_;
  const bool console_;
  const int defaultKeepLastDecompressed_;
};

// A service's four log files.
enum class LogFile { kApplication, kRequest, kMetrics, kTraffic };

// The container of one of a service's log files: "<service>-service.log", "-request.log",
// "-metrics.log", "-traffic.log" by default, 7 files, no periodic rotation, one rotated file
// kept uncompressed (none for the traffic log), and the service log always copied to standard
// output.
std::shared_ptr<const LogContextContainer> NewLogContextContainer(
    LogFile file, std::string_view serviceName, commons::log::FileConfigPtr configured);

// The record with the defaults of NewLogContextContainer filled in, `fileName` standing for the
// default name: `application` for the service log, `traffic` for the traffic log, neither for
// the other two.
GenericLogConfigAdapter WithLogDefaults(GenericLogConfigAdapter record, std::string_view fileName,
                                        bool application, bool traffic);

// The logging configuration of a service: the four containers over the configured files, the
// home's log and archive folders, `levelName` for every logger and "34;1m" as the name's colour.
// `ctx` is not read.
commons::log::LoggerConfigPtr NewLoggerConfigAdapter(const commons::Context& ctx,
                                                     std::string_view serviceName,
                                                     const commons::home::TarvosServiceHome& home,
                                                     commons::log::LoggerLevel levelName,
                                                     const LogConfig& config);

// Builds the logger factory over NewLoggerConfigAdapter, with ExtractTraceId as trace id: the
// service's four files in the home's log folder, the level `levelName` for every logger (an
// unknown name means info). An empty `timer` is the system one. `ctx` is taken for the caller's
// cancellation habits only: the set-up neither blocks nor fails.
LoggerBearerPtr InitLogger(const commons::Context& ctx, std::string_view serviceName,
                           const commons::home::TarvosServiceHome& home, std::string levelName,
                           const LogConfig& config, commons::log::RotationTimer timer = {});

// The text the context holds under "traceid"; empty when it holds none or a value that is not
// text.
std::string ExtractTraceId(const commons::Context& ctx);

}  // namespace p2p::common
