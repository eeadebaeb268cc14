#include "ferrant/log/log_adapter.h"

#include "ferrant/log/service_logger.h"

namespace ferrant::log {
namespace {

using CLevel = commons::log::Level;

void write(const commons::log::LoggerPtr& logger, CLevel level, bool enabled,
           const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) {
  if (!enabled) return;
  logger->Log(level, commons::Context::Background(), format, args);
}

}  // namespace

commons::log::LoggerPtr logAdapter::logger() const { return adapter_ ? adapter_ : ServiceLogger(); }

void logAdapter::Debugf(const commons::Context&, const commons::LocatedFormat& format,
                        std::span<const commons::FormatArg> args) const {
  auto l = logger();
  write(l, CLevel::kDebug, l->IsDebugEnabled(), format, args);
}

void logAdapter::Errorf(const commons::Context&, const commons::LocatedFormat& format,
                        std::span<const commons::FormatArg> args) const {
  auto l = logger();
  write(l, CLevel::kError, l->IsErrorEnabled(), format, args);
}

void logAdapter::Infof(const commons::Context&, const commons::LocatedFormat& format,
                       std::span<const commons::FormatArg> args) const {
  auto l = logger();
  write(l, CLevel::kInfo, l->IsInfoEnabled(), format, args);
}

void logAdapter::Panicf(const commons::Context&, const commons::LocatedFormat& format,
                        std::span<const commons::FormatArg> args) const {
  auto l = logger();
  write(l, CLevel::kPanic, l->IsPanicEnabled(), format, args);
}

void logAdapter::Warnf(const commons::Context&, const commons::LocatedFormat& format,
                       std::span<const commons::FormatArg> args) const {
  auto l = logger();
  write(l, CLevel::kWarn, l->IsWarningEnabled(), format, args);
}

std::shared_ptr<logAdapter> NewLogAdapter(commons::log::LoggerPtr logger) {
  return std::make_shared<logAdapter>(std::move(logger));
}

}  // namespace ferrant::log
