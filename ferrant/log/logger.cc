#include "ferrant/log/logger.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "commons/base/error.h"
#include "commons/utils/stringutil/stringutil.h"
#include "ferrant/log/logger_impl.h"

namespace ferrant::log {
namespace {

using CLevel = commons::log::Level;
namespace rw = commons::rotating_writer;

std::string_view defaultPrefix(CLevel level) {
  switch (level) {
    case CLevel::kTrace:
      return "Trace: ";
    case CLevel::kDebug:
      return "Debug: ";
    case CLevel::kInfo:
      return "Info: ";
    case CLevel::kWarn:
      return "Warn: ";
    case CLevel::kError:
      return "Error: ";
    case CLevel::kFatal:
      return "Fatal: ";
    case CLevel::kPanic:
      return "Panic: ";
  }
  return {};
}

// Trace goes out as debug: the file logger has no trace label of its own.
int levelNumber(CLevel level) {
  switch (level) {
    case CLevel::kTrace:
    case CLevel::kDebug:
      return DebugLevel;
    case CLevel::kInfo:
      return InfoLevel;
    case CLevel::kWarn:
      return WarnLevel;
    case CLevel::kError:
      return ErrorLevel;
    case CLevel::kFatal:
      return FatalLevel;
    case CLevel::kPanic:
      return PanicLevel;
  }
  return InfoLevel;
}

commons::log::LineOutputPtr StderrOutput() {
  static const auto* out = new commons::log::LineOutputPtr(commons::log::NewFdOutput(2));
  return *out;
}

struct InitState {
  std::mutex mu;
  bool done = false;
  std::optional<rw::Settings> settings;
};

InitState& TheInitState() {
  static auto* state = new InitState();
  return *state;
}

}  // namespace

Level stringToLevel(std::string_view text) {
  const std::string lower = commons::stringutil::ToLowerAscii(text);
  if (lower == "panic") return PanicLevel;
  if (lower == "fatal") return FatalLevel;
  if (lower == "error") return ErrorLevel;
  if (lower == "warn") return WarnLevel;
  if (lower == "debug") return DebugLevel;
  if (lower == "trace") return TraceLevel;
  return InfoLevel;
}

std::string_view levelText(int level) {
  switch (level) {
    case PanicLevel:
      return "PANIC";
    case FatalLevel:
      return "FATAL";
    case ErrorLevel:
      return "ERROR";
    case WarnLevel:
      return "WARN";
    case InfoLevel:
      return "INFO";
    case DebugLevel:
      return "DEBUG";
    case TraceLevel:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

std::string formatUtcMillis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - secs).count();
  const time_t t = system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

std::string callerText(std::string_view file, uint_least32_t line) {
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string text = commons::Sprintf("%s:%d", file, line);
  constexpr size_t kWidth = 30;
  if (text.size() > kWidth) text.erase(0, text.size() - kWidth);
  return text;
}

std::string formatServiceLine(std::chrono::system_clock::time_point time, int level,
                              std::string_view traceId, std::string_view caller,
                              std::string_view message) {
  std::string safeTraceId;
  commons::log::AppendEscaped(safeTraceId, traceId);
  std::string safeMessage;
  commons::log::AppendEscaped(safeMessage, message);
  return commons::Sprintf(kServiceLineFormat, formatUtcMillis(time), levelText(level), safeTraceId,
                          caller, safeMessage);
}

rw::Settings serviceLogWriterSettings(const std::string& logPath) {
  rw::Settings s;
  s.Filename = logPath;
  s.MaxSize = 50;
  s.MaxAge = 3;
  s.MaxBackups = 10;
  s.LocalTime = true;
  s.Compress = true;
  return s;
}

// ---- defaultLogger ------------------------------------------------------------------------

void defaultLogger::Log(CLevel level, const commons::Context& /*ctx*/,
                        const commons::LocatedFormat& format,
                        std::span<const commons::FormatArg> args) {
  if (level != CLevel::kFatal || logLevel_ >= FatalLevel) {
    std::string text(defaultPrefix(level));
    commons::AppendFormatted(text, format.text, args);
    (void)out_->Write(text);
  }
  if (level == CLevel::kFatal) std::_Exit(1);
}

void defaultLogger::Print(std::string_view text) { (void)out_->Write(text); }

commons::log::LoggerPtr NewDefaultLogger(int fd, Level logLevel) {
  auto out = fd == 1 ? commons::log::StdoutOutput() : commons::log::NewFdOutput(fd);
  return std::make_shared<defaultLogger>(std::move(out), logLevel);
}

commons::log::LoggerPtr DefaultServiceLogger() {
  static const auto* logger = new commons::log::LoggerPtr(NewDefaultLogger());
  return *logger;
}

// ---- fileLogger ---------------------------------------------------------------------------

fileLogger::fileLogger(Level level, rw::LoggerPtr writer, commons::log::LineOutputPtr console,
                       std::function<std::chrono::system_clock::time_point()> now,
                       TraceIdExtractorPtr extractor)
    : level_(level),
      writer_(std::move(writer)),
      console_(std::move(console)),
      now_(std::move(now)),
      extractor_(std::move(extractor)) {}

void fileLogger::Log(CLevel level, const commons::Context& ctx,
                     const commons::LocatedFormat& format,
                     std::span<const commons::FormatArg> args) {
  std::string message;
  commons::AppendFormatted(message, format.text, args);
  const std::string line =
      formatServiceLine(now_(), levelNumber(level), extractor_->Extract(ctx),
                        callerText(format.where.file_name(), format.where.line()), message);
  {
    std::lock_guard lock(mu_);
    if (auto written = writer_->Write(line); !written) {
      (void)console_->Write(commons::Sprintf("Failed to fire hook: %v\n", written.error()));
    }
    (void)console_->Write(line);
  }
  if (level == CLevel::kFatal) std::_Exit(1);
  if (level == CLevel::kPanic) throw commons::PanicError(message);
}

commons::log::LoggerPtr NewFileLogger(Level level, const std::string& logPath,
                                      FileLoggerOptions options) {
  rw::LoggerPtr writer = rw::Open(serviceLogWriterSettings(logPath));
  auto console = options.console ? std::move(options.console) : StderrOutput();
  auto now = options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); };
  return std::make_shared<fileLogger>(level, std::move(writer), std::move(console), std::move(now),
                                      NewFileLoggerTraceIdExtractor());
}

// ---- Process-wide -------------------------------------------------------------------------

void Init(const std::string& logPath, std::string_view levelText) {
  InitState& state = TheInitState();
  std::lock_guard lock(state.mu);
  if (state.done) return;
  state.done = true;
  state.settings = serviceLogWriterSettings(logPath);
  SetServiceLogger(NewFileLogger(stringToLevel(levelText), logPath));
}

std::optional<rw::Settings> installedServiceLogSettings() {
  InitState& state = TheInitState();
  std::lock_guard lock(state.mu);
  return state.settings;
}

void resetTrafficForTest();  // traffic.cc

void ResetForTest() {
  {
    InitState& state = TheInitState();
    std::lock_guard lock(state.mu);
    state.done = false;
    state.settings.reset();
  }
  SetServiceLogger(nullptr);
  resetTrafficForTest();
}

namespace internal {

namespace {

bool enabledAt(const commons::log::Logger& logger, CLevel level) {
  switch (level) {
    case CLevel::kTrace:
      return logger.IsTraceEnabled();
    case CLevel::kDebug:
      return logger.IsDebugEnabled();
    case CLevel::kInfo:
      return logger.IsInfoEnabled();
    case CLevel::kWarn:
      return logger.IsWarningEnabled();
    case CLevel::kError:
      return logger.IsErrorEnabled();
    case CLevel::kFatal:
      return logger.IsFatalEnabled();
    case CLevel::kPanic:
      return logger.IsPanicEnabled();
  }
  return false;
}

void logMessage(commons::log::Logger& logger, CLevel level, const std::source_location& where,
                const std::string& message) {
  const commons::FormatArg arg(message);
  logger.Log(level, commons::Context::Background(), commons::LocatedFormat("%s", where),
             std::span<const commons::FormatArg>(&arg, 1));
}

}  // namespace

void LogList(CLevel level, const std::source_location& where,
             std::span<const commons::FormatArg> values) {
  commons::log::LoggerPtr logger = ServiceLogger();
  if (!enabledAt(*logger, level)) return;
  std::string message;
  if (dynamic_cast<plainPrinter*>(logger.get()) != nullptr) {
    commons::AppendPrintln(message, values);
  } else {
    commons::AppendPrint(message, values);
  }
  logMessage(*logger, level, where, message);
}

void Println(const std::source_location& where, std::span<const commons::FormatArg> values) {
  commons::log::LoggerPtr logger = ServiceLogger();
  std::string message;
  commons::AppendPrintln(message, values);
  if (auto* printer = dynamic_cast<plainPrinter*>(logger.get())) {
    printer->Print(message);
    return;
  }
  if (!logger->IsInfoEnabled()) return;
  message.pop_back();  // the line writer ends the line
  logMessage(*logger, CLevel::kInfo, where, message);
}

void Printf(const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) {
  commons::log::LoggerPtr logger = ServiceLogger();
  if (auto* printer = dynamic_cast<plainPrinter*>(logger.get())) {
    std::string text;
    commons::AppendFormatted(text, format.text, args);
    printer->Print(text);
    return;
  }
  if (logger->IsInfoEnabled()) {
    logger->Log(CLevel::kInfo, commons::Context::Background(), format, args);
  }
}

}  // namespace internal

}  // namespace ferrant::log
