#include "access/client/logging/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "commons/base/error.h"

namespace access_client::logging {
namespace {

class FdLogger final : public Logger {
 public:
  explicit FdLogger(int fd) : fd_(fd) {}

  void Debugf(const commons::Context&, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override {
    Write(Line("DEBUG  ", format, args));
  }
  void Errorf(const commons::Context&, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override {
    Write(Line("ERROR ", format, args));
  }
  void Infof(const commons::Context&, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override {
    Write(Line("INFO  ", format, args));
  }
  void PanicAndThrowf(const commons::Context&, const commons::LocatedFormat& format,
                      std::span<const commons::FormatArg> args) const override {
    std::string message;
    commons::AppendFormatted(message, format.text, args);
    Write(Stamp() + message);
    throw commons::PanicError(message);
  }
  void Warnf(const commons::Context&, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override {
    Write(Line("WARN  ", format, args));
  }

 private:
  static std::string Stamp() {
    time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    struct tm local {};
    localtime_r(&now, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
  }

  // The prefix stands in front of the format, so it is part of what the arguments fill.
  static std::string Line(std::string_view prefix, const commons::LocatedFormat& format,
                          std::span<const commons::FormatArg> args) {
    std::string out = Stamp();
    std::string fmt(prefix);
    fmt += format.text;
    commons::AppendFormatted(out, fmt, args);
    return out;
  }

  void Write(std::string line) const {
    if (line.empty() || line.back() != '\n') line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // logging never fails its caller
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  int fd_;
};

std::mutex slotMu;
LoggerPtr& Slot() {
  static LoggerPtr* slot = new LoggerPtr();
  return *slot;
}

}  // namespace

LoggerPtr DefaultLogger() {
  static const LoggerPtr* logger = new LoggerPtr(std::make_shared<FdLogger>(STDERR_FILENO));
  return *logger;
}

LoggerPtr NewDefaultLogger(int fd) { return std::make_shared<FdLogger>(fd); }

LoggerPtr GetLogger() {
  {
    std::lock_guard<std::mutex> lock(slotMu);
    if (Slot()) return Slot();
  }
  return DefaultLogger();
}

void SetLogger(LoggerPtr logger) {
  std::lock_guard<std::mutex> lock(slotMu);
  Slot() = std::move(logger);
}

void ResetLoggerForTest() { SetLogger(nullptr); }

}  // namespace access_client::logging
