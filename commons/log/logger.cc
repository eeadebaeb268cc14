// The nil and default loggers. They depend on nothing but the base library, the descriptor
// writes and the levels, so code that only needs a TraceLogger (the retry helpers) links without
// the event machinery.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "commons/base/error.h"
#include "commons/io/fd_io.h"
#include "commons/log/logger_impl.h"

namespace commons::log {

namespace {

std::string_view Prefix(Level level) {
  switch (level) {
    case Level::kTrace:
      return "[TRACE] ";
    case Level::kDebug:
      return "[DEBUG] ";
    case Level::kInfo:
      return "[INFO ] ";
    case Level::kWarn:
      return "[WARN ] ";
    case Level::kError:
      return "[ERROR] ";
    case Level::kFatal:
      return "[FATAL] ";
    case Level::kPanic:
      return "[PANIC] ";
  }
  return "";
}

}  // namespace

void defaultLogger::Log(Level level, const Context&, const LocatedFormat& format,
                        std::span<const FormatArg> args) {
  std::string line(Prefix(level));
  internal::AppendFormat(line, format.text, args);
  std::string panic_text;
  if (level == Level::kPanic) panic_text = line;
  if (line.back() != '\n') line.push_back('\n');
  writeLine(line);
  // Other threads go on logging: skip every exit handler and static destructor.
  if (level == Level::kFatal) std::_Exit(1);
  if (level == Level::kPanic) throw PanicError(std::move(panic_text));
}

void defaultLogger::writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)io::WriteAll(fd_, line, "");  // a failure has nowhere to go
}

// The shared instances are never destroyed: detached tasks may still log while the process ends.
LoggerPtr NilLogger() {
  static const auto* instance = new LoggerPtr(std::make_shared<nilLogger>());
  return *instance;
}

LoggerPtr DefaultLogger() {
  static const auto* instance = new LoggerPtr(std::make_shared<defaultLogger>(STDOUT_FILENO));
  return *instance;
}

LoggerPtr NewDefaultLogger(int fd) { return std::make_shared<defaultLogger>(fd); }

}  // namespace commons::log
