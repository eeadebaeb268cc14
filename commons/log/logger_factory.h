// The logger factory: a service's logging, set up once.
//
//   LoggerFactoryPtr factory = InitLoggerFactory(config, traceIdExtractor);
//   LoggerPtr logger = factory->GetLogger("blobstore");
//
// The factory writes four log files in the configured log folder, each through a rotating writer
// that moves rotated files into the archived-log folder:
// - the application (service) log: the full line layout of the named loggers (GetLogger) and of
//   the root logger, and the message-only lines of the plain logger. Lines of named loggers are
//   always copied, coloured, to standard output; plain lines only when the application log's
//   Console says so; root lines never.
// - the request, metrics and traffic logs: message-only lines, copied uncoloured to standard
//   output when their Console says so.
// A file whose RotationIntervalSecs is N > 0 is also rotated every N seconds for as long as the
// process lives; with N < 0 ten times, every -N seconds; with 0 only by size. A failed periodic
// rotation prints "Failed to rotate log <path>: <error>" on standard error and is tried again at
// the next interval.
//
// Several factories over the same file names (the peer builds one for its start-up and another
// once its level is known) share one writer per file, so sizes and rotations stay consistent;
// the latest factory's file settings and rotation interval are the ones in force.
//
// Threads: loggers may be used from any number of threads at once. The configuration's level
// operations are called at every log call, concurrently; its other operations only while the
// factory is built. Building a factory opens no file and never fails: files are opened by their
// first write or rotation, and a line that cannot be written is lost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/log/logger.h"

namespace commons::log {

// How one log file is written. Each operation is read once while a factory is built.
class FileConfig {
 public:
  virtual ~FileConfig() = default;
  // Rotated files are gzip-compressed.
  virtual bool Compress() const = 0;
  // Message-only logs: every line is also written to standard output.
  virtual bool Console() const = 0;
  // The file's name inside the log folder.
  virtual std::string FileName() const = 0;
  // How many of the newest rotated files stay uncompressed.
  virtual int KeepLastDecompressed() const = 0;
  // Rotated files older than this many days are removed; 0 keeps them.
  virtual int MaxAgeDays() const = 0;
  // How many rotated files are kept; 0 keeps all.
  virtual int MaxFiles() const = 0;
  // Size in megabytes at which the file rotates; 0 means 100.
  virtual int MaxSizeMb() const = 0;
  // Periodic rotation: every N seconds (N > 0), ten times every -N seconds (N < 0), none (0).
  virtual int RotationIntervalSecs() const = 0;
};
using FileConfigPtr = std::shared_ptr<const FileConfig>;

// A service's logging configuration. ApplicationLevel and PackageLevel (from loggerConfig) are
// called at every log call from any thread; the rest only while a factory is built.
class LoggerConfig : public loggerConfig {
 public:
  // ApplicationLevel: the root and plain loggers' level, and a named logger's without its own.
  virtual FileConfigPtr ApplicationLog() const = 0;
  virtual std::string ArchivedLogFolder() const = 0;
  virtual std::string LogFolder() const = 0;
  virtual FileConfigPtr MetricsLog() const = 0;
  // PackageLevel: a named logger's level, empty when it has none.
  virtual FileConfigPtr RequestLog() const = 0;
  // Printed, cut or filled to 5 bytes, in every full-layout line.
  virtual std::string ServiceName() const = 0;
  // The service name's colour code on the console copy, such as kDefaultServiceNameColor.
  virtual std::string ServiceNameColor() const = 0;
  virtual FileConfigPtr TrafficLog() const = 0;
};
using LoggerConfigPtr = std::shared_ptr<const LoggerConfig>;

// Every call builds a new standard logger (nothing is cached): keep the logger you take.
class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  // Full layout into the application log and, coloured, standard output, with the name in the
  // "logger" field; level: the name's package level, else the application level.
  virtual LoggerPtr GetLogger(std::string_view name) const = 0;
  // Message only into the metrics log; level info.
  virtual LoggerPtr GetMetricsLogger() const = 0;
  // Message only into the application log; the application level.
  virtual LoggerPtr GetPlainLogger() const = 0;
  // Message only into the request log; level info.
  virtual LoggerPtr GetRequestLogger() const = 0;
  // Full layout into the application log only; the application level.
  virtual LoggerPtr GetRootLogger() const = 0;
  // Message only into the traffic log; level info.
  virtual LoggerPtr GetTrafficLogger() const = 0;
};
using LoggerFactoryPtr = std::shared_ptr<LoggerFactory>;

// The wait between two periodic rotations: returns once `interval` has passed, or earlier when
// `ctx` ends (the factory ends the wait when a later factory changes the interval). Called from
// the rotation task's own thread. Tests pass one that returns when they say so.
using RotationTimer = std::function<void(const Context& ctx, Duration interval)>;
// Sleeps on the system clock.
RotationTimer SystemRotationTimer();

// `config` must not be null; an empty extractor finds no trace id; an empty timer is the system
// one.
LoggerFactoryPtr InitLoggerFactory(LoggerConfigPtr config, TraceIdExtractor traceIdExtractor,
                                   RotationTimer timer = {});

}  // namespace commons::log
