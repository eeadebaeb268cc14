// The loggers behind logger.h and the layout of a service log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commons/log/logger.h"
#include "commons/rotating_writer/rotating_writer.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/trace_id.h"

namespace ferrant::log {

// The line layout of the service log, with the service's tag and a fixed thread name.
inline constexpr std::string_view kServiceLineFormat =
    "%s [tvmove] [%-5s] [%-16s] [%-30s] [main                ] - %s\n";

// "PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "UNKNOWN" for other numbers.
std::string_view levelText(int level);

// UTC as 2024-03-05T14:07:09.070Z: milliseconds cut, never rounded.
std::string formatUtcMillis(std::chrono::system_clock::time_point time);

// The base name of the source file, ":" and the line; cut to its last 30 characters.
std::string callerText(std::string_view file, uint_least32_t line);

// One service log line (appFormatter's Format). The message and the trace id are written with
// their control characters escaped (commons::log::AppendEscaped), so that a request path or a
// MIME type in a message cannot start a forged record; a trailing line break shows as \n.
std::string formatServiceLine(std::chrono::system_clock::time_point time, int level,
                              std::string_view traceId, std::string_view caller,
                              std::string_view message);

// The settings of the service log's rotating writer at `logPath`.
commons::rotating_writer::Settings serviceLogWriterSettings(const std::string& logPath);

// Written text that bypasses prefix and level (the default logger's Printf).
class plainPrinter {
 public:
  virtual ~plainPrinter() = default;
  virtual void Print(std::string_view text) = 0;
};

class defaultLogger final : public commons::log::Logger, public plainPrinter {
 public:
  defaultLogger(commons::log::LineOutputPtr out, Level logLevel)
      : out_(std::move(out)), logLevel_(logLevel) {}

  bool IsTraceEnabled() const override { return logLevel_ >= TraceLevel; }
  bool IsDebugEnabled() const override { return logLevel_ >= DebugLevel; }
  bool IsInfoEnabled() const override { return logLevel_ >= InfoLevel; }
  bool IsWarningEnabled() const override { return logLevel_ >= WarnLevel; }
  bool IsErrorEnabled() const override { return logLevel_ >= ErrorLevel; }
  bool IsFatalEnabled() const override { return true; }  // exits even when it prints nothing
  bool IsPanicEnabled() const override { return true; }

  void Log(commons::log::Level level, const commons::Context& ctx,
           const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) override;
  void Print(std::string_view text) override;

 private:
  const commons::log::LineOutputPtr out_;
  const Level logLevel_;
};

class fileLogger final : public commons::log::Logger {
 public:
  fileLogger(Level level, commons::rotating_writer::LoggerPtr writer,
             commons::log::LineOutputPtr console,
             std::function<std::chrono::system_clock::time_point()> now,
             TraceIdExtractorPtr extractor);

  bool IsTraceEnabled() const override { return level_ >= TraceLevel; }
  bool IsDebugEnabled() const override { return level_ >= DebugLevel; }
  bool IsInfoEnabled() const override { return level_ >= InfoLevel; }
  bool IsWarningEnabled() const override { return level_ >= WarnLevel; }
  bool IsErrorEnabled() const override { return level_ >= ErrorLevel; }
  bool IsFatalEnabled() const override { return level_ >= FatalLevel; }
  bool IsPanicEnabled() const override { return true; }

  void Log(commons::log::Level level, const commons::Context& ctx,
           const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) override;

  const commons::rotating_writer::LoggerPtr& writer() const { return writer_; }

 private:
  const Level level_;
  const commons::rotating_writer::LoggerPtr writer_;
  const commons::log::LineOutputPtr console_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  const TraceIdExtractorPtr extractor_;
  std::mutex mu_;  // one line at a time, in the same order in both copies
};

// The rotating-writer settings of the file logger that Init installed; none before Init. The
// traffic set-up puts them back after the shared factory touched the same file.
std::optional<commons::rotating_writer::Settings> installedServiceLogSettings();

}  // namespace ferrant::log
