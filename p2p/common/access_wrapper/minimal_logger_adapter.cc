#include "p2p/common/access_wrapper/minimal_logger_adapter.h"

namespace p2p::common::access_wrapper {
namespace {

using Level = commons::log::Level;

void Write(commons::log::Logger& logger, Level level, bool enabled, const commons::Context& ctx,
           const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) {
  if (enabled) logger.Log(level, ctx, format, args);
}

}  // namespace

void minimalLoggerAdapter::Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
                                  std::span<const commons::FormatArg> args) const {
  Write(*logger_, Level::kDebug, logger_->IsDebugEnabled(), ctx, format, args);
}
void minimalLoggerAdapter::Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
                                  std::span<const commons::FormatArg> args) const {
  Write(*logger_, Level::kError, logger_->IsErrorEnabled(), ctx, format, args);
}
void minimalLoggerAdapter::Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
                                 std::span<const commons::FormatArg> args) const {
  Write(*logger_, Level::kInfo, logger_->IsInfoEnabled(), ctx, format, args);
}
void minimalLoggerAdapter::Panicf(const commons::Context& ctx, const commons::LocatedFormat& format,
                                  std::span<const commons::FormatArg> args) const {
  Write(*logger_, Level::kPanic, logger_->IsPanicEnabled(), ctx, format, args);
}
void minimalLoggerAdapter::Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
                                 std::span<const commons::FormatArg> args) const {
  Write(*logger_, Level::kWarn, logger_->IsWarningEnabled(), ctx, format, args);
}

}  // namespace p2p::common::access_wrapper
