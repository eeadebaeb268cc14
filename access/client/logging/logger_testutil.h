// A Logger for tests that keeps each message with its level ("DEBUG", "ERROR", "INFO", "PANIC",
// "WARN"); PanicAndThrowf records and then throws commons::PanicError as every Logger does.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "access/client/logging/logger.h"

namespace access_client::logging {

class RecordingLogger final : public Logger {
 public:
  using Entry = std::pair<std::string, std::string>;  // level, message

  void Debugf(const commons::Context&, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override {
    Record("DEBUG", format, args);
  }
  void Errorf(const commons::Context&, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override {
    Record("ERROR", format, args);
  }
  void Infof(const commons::Context&, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override {
    Record("INFO", format, args);
  }
  void PanicAndThrowf(const commons::Context&, const commons::LocatedFormat& format,
                      std::span<const commons::FormatArg> args) const override {
    throw commons::PanicError(Record("PANIC", format, args));
  }
  void Warnf(const commons::Context&, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override {
    Record("WARN", format, args);
  }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::string Record(const char* level, const commons::LocatedFormat& format,
                     std::span<const commons::FormatArg> args) const {
    std::string message;
    commons::AppendFormatted(message, format.text, args);
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace_back(level, message);
    return message;
  }

  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;
};

}  // namespace access_client::logging
