// The LoggerFactory behind InitLoggerFactory, and the process-wide periodic rotation tasks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commons/log/event.h"
#include "commons/log/logger_factory.h"
#include "commons/rotating_writer/rotating_writer.h"

namespace commons::log {

class loggerFactory final : public LoggerFactory {
 public:
  loggerFactory(LoggerConfigPtr config, TraceIdExtractor traceIdExtractor, RotationTimer timer);

  LoggerPtr GetLogger(std::string_view name) const override;
  LoggerPtr GetMetricsLogger() const override;
  LoggerPtr GetPlainLogger() const override;
  LoggerPtr GetRequestLogger() const override;
  LoggerPtr GetRootLogger() const override;
  LoggerPtr GetTrafficLogger() const override;

  // The writers of the four files, for tests.
  const rotating_writer::LoggerPtr& applicationWriter() const { return applicationWriter_; }
  const rotating_writer::LoggerPtr& requestWriter() const { return requestWriter_; }
  const rotating_writer::LoggerPtr& metricsWriter() const { return metricsWriter_; }
  const rotating_writer::LoggerPtr& trafficWriter() const { return trafficWriter_; }

 private:
  rotating_writer::LoggerPtr newWriter(const FileConfigPtr& file, const std::string& logFolder,
                                       const std::string& archivedLogFolder,
                                       const RotationTimer& timer) const;
  LevelProvider applicationLevel() const;

  TraceIdExtractor traceIdExtractor_;
  std::string serviceName_;
  rotating_writer::LoggerPtr applicationWriter_;
  rotating_writer::LoggerPtr requestWriter_;
  rotating_writer::LoggerPtr metricsWriter_;
  rotating_writer::LoggerPtr trafficWriter_;
  EventLogger serviceLogger_;
  EventLogger rootLogger_;
  EventLogger requestLogger_;
  EventLogger metricsLogger_;
  EventLogger trafficLogger_;
  EventLogger plainLogger_;
  LoggerConfigPtr loggerConfig_;
};

// Makes the one periodic rotation task of `writer`'s file follow `intervalSecs` (see FileConfig)
// and `timer`: starts it when needed, restarts its current wait with the new interval, or ends
// it for 0. A negative interval counts its ten rotations afresh.
void schedulePeriodicRotation(const rotating_writer::LoggerPtr& writer, int intervalSecs,
                              RotationTimer timer);

// Test hook: waits until no periodic rotation task runs for the file; false after `timeout`.
bool waitPeriodicRotationStopped(std::string_view filename, std::chrono::milliseconds timeout);

}  // namespace commons::log
