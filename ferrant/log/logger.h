// Ferrant's service-wide logger: what every ferrant component writes through ServiceLogger()
// (service_logger.h).
//
// From program start the service logger is the default logger: level info, lines on standard
// output as "Info: " and the text, with no line break added. Init, called once at start-up,
// replaces it by the file logger, which writes each line
//   2024-03-05T14:07:09.070Z [tvmove] [INFO ] [                ] [server.cc:120                 ]
//   [main                ] - <message>
// (one line) to standard error and to the service log file through the process-wide rotating
// writer of that path. Control characters of the message are escaped (a trailing line break
// shows as \n), so every message is one line. The trace-id field holds the trace id of a Jaeger
// or Zipkin span that the context of the call carries (trace_id.h); the shorthands below pass no
// context, so the service's own lines leave it blank.
//
// Each shorthand has a format form (Infof("copied %d parts", n)) and a list form
// (Info("copied", n, "parts")). A list form's message is its values printed one after another,
// with a blank between two values only when neither is text; on the default logger it is printed
// as a print-line does instead (a blank between every two values and a line break at the end).
// Println puts a blank between every two values: on the default logger without prefix, with a
// line break at the end; on any other logger at info level, with none.
//
// Threads: loggers are safe from any thread; the file logger writes a line to the file and to
// standard error under one lock, so the two copies keep the same order. Init runs its body at
// most once per process, even when called concurrently.
//
// Ending: the file logger's Panicfc throws commons::PanicError after writing, Fatalfc ends the
// process with status 1; the default logger's Panicfc only prints.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/log/line_writer.h"
#include "commons/log/logger.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::log {

// Level numbers: a message is written when its number is at most the configured one.
enum Level : int {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// "panic" to "trace", compared lower-cased; anything else ("warning" and the empty text too) is
// InfoLevel.
Level stringToLevel(std::string_view text);

// The logger in place before Init: writes to `fd` (not owned) the level's prefix ("Info: ",
// "Warn: ", ...) and the formatted text, with no line break added, when `logLevel` lets the level
// through. Fatalfc ends the process with status 1 after printing; Panicfc only prints.
commons::log::LoggerPtr NewDefaultLogger(int fd = 1, Level logLevel = InfoLevel);

// The process's default logger (standard output, level info); the seam's fallback.
commons::log::LoggerPtr DefaultServiceLogger();

// Where the file logger's copies go and what time it stamps; tests replace them.
struct FileLoggerOptions {
  commons::log::LineOutputPtr console;                         // null: standard error
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// The file logger at `level`, writing to standard error and to `logPath` (50 MB per file, 3 days,
// 10 backups named in local time beside the file, compressed). Trace lines are written, labelled
// DEBUG, only at TraceLevel.
commons::log::LoggerPtr NewFileLogger(Level level, const std::string& logPath,
                                      FileLoggerOptions options = {});

// Once per process: installs NewFileLogger(stringToLevel(levelText), logPath) as the service
// logger. Later calls do nothing.
void Init(const std::string& logPath, std::string_view levelText);

// Test hook: forgets Init and InitLogger and restores the default logger.
void ResetForTest();

// Shorthands that write through the current service logger without a request context; the
// recorded caller is the code that called them.
template <class... Args>
void Tracef(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Tracefc(commons::Context::Background(), format, args...);
}
template <class... Args>
void Debugf(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Debugfc(commons::Context::Background(), format, args...);
}
template <class... Args>
void Infof(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Infofc(commons::Context::Background(), format, args...);
}
template <class... Args>
void Warnf(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Warningfc(commons::Context::Background(), format, args...);
}
template <class... Args>
void Errorf(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Errorfc(commons::Context::Background(), format, args...);
}
template <class... Args>
void Panicf(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Panicfc(commons::Context::Background(), format, args...);
}
// Ends the process with status 1 even when the logger in place does not.
template <class... Args>
[[noreturn]] void Fatalf(commons::LocatedFormat format, const Args&... args) {
  ServiceLogger()->Fatalfc(commons::Context::Background(), format, args...);
  std::_Exit(1);
}

// A value of a list form; the first one also carries the place in the source that logged it.
struct LocatedValue {
  commons::FormatArg value;
  std::source_location where;

  template <class T>
  LocatedValue(const T& v, std::source_location w = std::source_location::current())
      : value(v), where(w) {}
};

namespace internal {
// Prints without prefix or level test on the default logger; at info level on any other.
void Printf(const commons::LocatedFormat& format, std::span<const commons::FormatArg> args);
// The list forms, by level; Println.
void LogList(commons::log::Level level, const std::source_location& where,
             std::span<const commons::FormatArg> values);
void Println(const std::source_location& where, std::span<const commons::FormatArg> values);

template <class... Args>
void LogValues(commons::log::Level level, const LocatedValue& first, const Args&... rest) {
  const commons::FormatArg list[] = {first.value, commons::FormatArg(rest)...};
  LogList(level, first.where, list);
}
}  // namespace internal

template <class... Args>
void Trace(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kTrace, first, rest...);
}
template <class... Args>
void Debug(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kDebug, first, rest...);
}
template <class... Args>
void Info(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kInfo, first, rest...);
}
template <class... Args>
void Warn(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kWarn, first, rest...);
}
template <class... Args>
void Error(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kError, first, rest...);
}
template <class... Args>
void Panic(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kPanic, first, rest...);
}
// Ends the process with status 1 even when the logger in place does not.
template <class... Args>
[[noreturn]] void Fatal(LocatedValue first, const Args&... rest) {
  internal::LogValues(commons::log::Level::kFatal, first, rest...);
  std::_Exit(1);
}
template <class... Args>
void Println(LocatedValue first, const Args&... rest) {
  const commons::FormatArg list[] = {first.value, commons::FormatArg(rest)...};
  internal::Println(first.where, list);
}

template <class... Args>
void Printf(commons::LocatedFormat format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    internal::Printf(format, {});
  } else {
    const commons::FormatArg list[] = {commons::FormatArg(args)...};
    internal::Printf(format, list);
  }
}

}  // namespace ferrant::log
