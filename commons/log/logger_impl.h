// The Logger implementations behind the factories of logger.h.
#pragma once

#include <mutex>
#include <span>

#include "commons/log/logger.h"

namespace commons::log {

class standardLogger final : public Logger {
 public:
  standardLogger(LevelProvider levelProvider, EventLogger logger, TraceIdExtractor traceIdExtractor,
                 EventFactory eventFactory);

  bool IsTraceEnabled() const override { return isLevelEnabled(Level::kTrace); }
  bool IsDebugEnabled() const override { return isLevelEnabled(Level::kDebug); }
  bool IsInfoEnabled() const override { return isLevelEnabled(Level::kInfo); }
  bool IsWarningEnabled() const override { return isLevelEnabled(Level::kWarn); }
  bool IsErrorEnabled() const override { return isLevelEnabled(Level::kError); }
  bool IsFatalEnabled() const override { return isLevelEnabled(Level::kFatal); }
  bool IsPanicEnabled() const override { return isLevelEnabled(Level::kPanic); }

  void Log(Level level, const Context& ctx, const LocatedFormat& format,
           std::span<const FormatArg> args) override;

 private:
  bool isLevelEnabled(Level level) const;
  void logMessage(Level level, const Context& ctx, const LocatedFormat& format,
                  std::span<const FormatArg> args);

  const LevelProvider levelProvider_;
  const EventLogger logger_;
  const TraceIdExtractor traceIdExtractor_;
  const EventFactory eventFactory_;
};

class defaultLogger final : public Logger {
 public:
  explicit defaultLogger(int fd) : fd_(fd) {}

  bool IsTraceEnabled() const override { return true; }
  bool IsDebugEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }

  void Log(Level level, const Context& ctx, const LocatedFormat& format,
           std::span<const FormatArg> args) override;

 private:
  void writeLine(const std::string& line);

  const int fd_;
  std::mutex mu_;  // one line at a time
};

class nilLogger final : public Logger {
 public:
  bool IsTraceEnabled() const override { return false; }
  bool IsDebugEnabled() const override { return false; }
  bool IsInfoEnabled() const override { return false; }
  bool IsWarningEnabled() const override { return false; }
  bool IsErrorEnabled() const override { return false; }
  bool IsFatalEnabled() const override { return false; }
  bool IsPanicEnabled() const override { return false; }

  void Log(Level, const Context&, const LocatedFormat&, std::span<const FormatArg>) override {}
};

}  // namespace commons::log
