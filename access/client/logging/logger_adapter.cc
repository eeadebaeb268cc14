#include "access/client/logging/logger_adapter.h"

namespace access_client::logging {
namespace {

using Level = commons::log::Level;

bool Enabled(const commons::log::Logger& logger, Level level) {
  switch (level) {
    case Level::kDebug:
      return logger.IsDebugEnabled();
    case Level::kInfo:
      return logger.IsInfoEnabled();
    case Level::kWarn:
      return logger.IsWarningEnabled();
    case Level::kError:
      return logger.IsErrorEnabled();
    case Level::kPanic:
      return logger.IsPanicEnabled();
    default:
      return true;
  }
}

}  // namespace

void LoggerAdapter::Write(Level level, const commons::Context& ctx,
                          const commons::LocatedFormat& format,
                          std::span<const commons::FormatArg> args) const {
  const commons::log::LoggerPtr logger = source_();
  if (!Enabled(*logger, level)) return;
  logger->Log(level, context_ == CallerContext::kPass ? ctx : commons::Context::Background(),
              format, args);
}

void LoggerAdapter::Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
                           std::span<const commons::FormatArg> args) const {
  Write(Level::kDebug, ctx, format, args);
}
void LoggerAdapter::Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
                           std::span<const commons::FormatArg> args) const {
  Write(Level::kError, ctx, format, args);
}
void LoggerAdapter::Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
                          std::span<const commons::FormatArg> args) const {
  Write(Level::kInfo, ctx, format, args);
}
void LoggerAdapter::PanicAndThrowf(const commons::Context& ctx,
                                   const commons::LocatedFormat& format,
                                   std::span<const commons::FormatArg> args) const {
  Write(Level::kPanic, ctx, format, args);
}
void LoggerAdapter::Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
                          std::span<const commons::FormatArg> args) const {
  Write(Level::kWarn, ctx, format, args);
}

std::shared_ptr<LoggerAdapter> NewLoggerAdapter(commons::log::LoggerPtr logger,
                                                CallerContext context) {
  return NewLoggerAdapter([logger = std::move(logger)] { return logger; }, context);
}

std::shared_ptr<LoggerAdapter> NewLoggerAdapter(LogSource source, CallerContext context) {
  return std::make_shared<LoggerAdapter>(std::move(source), context);
}

}  // namespace access_client::logging
