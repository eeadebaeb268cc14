// The levelled, context-aware logging interface and its three implementations.
//
//   auto logger = NewStandardLogger(levelProvider, eventLogger, traceIdExtractor);
//   logger->Infofc(ctx, "Copied %d parts of %s", n, path);
//
// Every ...fc operation checks its level first (one call of the level provider for the standard
// logger), so a message below the level is neither formatted nor built into an event; call the
// Is...Enabled queries to skip building costly arguments. The recorded caller is the code that
// called the ...fc operation: the format's implicit LocatedFormat conversion captures it.
//
// Loggers are safe to use from any number of threads at once and hold no mutable state; the
// functions they are built from (level provider, trace-id extractor) are called concurrently.
// Fatalfc ends the process with status 1 once the message is out (no exit handlers run);
// Panicfc throws commons::PanicError after writing, which the calling task may catch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/log/event.h"
#include "commons/log/level.h"

namespace commons::log {

// The trace-only part of Logger: the log sink of code that only ever traces.
class TraceLogger {
 public:
  virtual ~TraceLogger() = default;

  virtual bool IsTraceEnabled() const = 0;
  template <class... Args>
  void Tracefc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsTraceEnabled()) return;
    LogArgs(Level::kTrace, ctx, format, args...);
  }

  // Writes one message that already passed the level check.
  virtual void Log(Level level, const Context& ctx, const LocatedFormat& format,
                   std::span<const FormatArg> args) = 0;

 protected:
  template <class... Args>
  void LogArgs(Level level, const Context& ctx, const LocatedFormat& format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      Log(level, ctx, format, {});
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      Log(level, ctx, format, list);
    }
  }
};

class Logger : public TraceLogger {
 public:
  template <class... Args>
  void Debugfc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsDebugEnabled()) return;
    LogArgs(Level::kDebug, ctx, format, args...);
  }
  template <class... Args>
  void Errorfc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsErrorEnabled()) return;
    LogArgs(Level::kError, ctx, format, args...);
  }
  // Ends the process with status 1 once written, when fatal is enabled.
  template <class... Args>
  void Fatalfc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsFatalEnabled()) return;
    LogArgs(Level::kFatal, ctx, format, args...);
  }
  template <class... Args>
  void Infofc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsInfoEnabled()) return;
    LogArgs(Level::kInfo, ctx, format, args...);
  }
  virtual bool IsDebugEnabled() const = 0;
  virtual bool IsErrorEnabled() const = 0;
  virtual bool IsFatalEnabled() const = 0;
  virtual bool IsInfoEnabled() const = 0;
  virtual bool IsPanicEnabled() const = 0;
  // IsTraceEnabled: see TraceLogger.
  virtual bool IsWarningEnabled() const = 0;
  // Throws commons::PanicError once written, when panic is enabled.
  template <class... Args>
  void Panicfc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsPanicEnabled()) return;
    LogArgs(Level::kPanic, ctx, format, args...);
  }
  // Tracefc: see TraceLogger.
  template <class... Args>
  void Warningfc(const Context& ctx, LocatedFormat format, const Args&... args) {
    if (!IsWarningEnabled()) return;
    LogArgs(Level::kWarn, ctx, format, args...);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;
using TraceLoggerPtr = std::shared_ptr<TraceLogger>;

// Returns the level name in force now; called at every log call, from any thread.
using LevelProvider = std::function<LoggerLevel()>;
// Returns the trace id a request context carries, or empty text; must neither block nor throw.
using TraceIdExtractor = std::function<std::string(const Context&)>;

// Discards everything: every query is false, Fatalfc returns and Panicfc raises nothing.
LoggerPtr NilLogger();

// Plain lines on standard output: a fixed eight-character level prefix ("[INFO ] "), the message
// and a line break unless the message ends with one, each line in one write. The context is
// ignored and every query is true. Fatalfc ends the process with status 1 after writing;
// Panicfc throws PanicError with the line's text (prefix included, no added line break).
LoggerPtr DefaultLogger();
// The same, writing to `fd` (not owned; it must outlive the logger).
LoggerPtr NewDefaultLogger(int fd);

// Each message that passes the level from `levelProvider` becomes one event of `eventFactory`,
// carrying "traceId" when the extractor finds one, the context's diagnostic map as text fields
// and the formatted "message", and is written through `eventLogger`. Panicfc adds a line break
// and the current stack trace to the message. An empty extractor finds no trace id.
LoggerPtr NewStandardLogger(LevelProvider levelProvider, EventLogger eventLogger,
                            TraceIdExtractor traceIdExtractor,
                            EventFactory eventFactory = defaultEventFactory);

// Mapped diagnostic context: text entries a request context may carry, logged as fields.
using mdcType = std::map<std::string, std::string>;
// The context key under which an mdcType is stored.
inline constexpr std::string_view mdcKey = "commons.log.mdc";
Context WithMdc(const Context& parent, mdcType mdc);
// The map the context holds under mdcKey; null when it holds none or a value of another type.
const mdcType* getMdc(const Context& ctx);

// What the level lookup by logger name needs of a logging configuration.
class loggerConfig {
 public:
  virtual ~loggerConfig() = default;
  virtual LoggerLevel ApplicationLevel() const = 0;
  // Empty when the named logger has no level of its own.
  virtual LoggerLevel PackageLevel(std::string_view name) const = 0;
};

// The named logger's level, else the application's; an empty name is the application's.
LoggerLevel getPackageLevel(const loggerConfig& config, std::string_view name);

}  // namespace commons::log
