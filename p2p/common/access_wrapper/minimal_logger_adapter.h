// The access client library's minimal logger written through a service logger: each operation
// goes to the logger's operation of the same level with the same context, format and arguments.
// The tracker and the peer install it as the library's process-wide logger (ferrant has its own
// adapter, which drops the context).
//
// Threads: safe from any thread; the adapter holds nothing but the logger.
#pragma once

#include <memory>
#include <span>

#include "access/client/logging/logger.h"
#include "commons/log/logger.h"

namespace p2p::common::access_wrapper {

class minimalLoggerAdapter final : public access_client::permissions_cache::Logger {
 public:
  explicit minimalLoggerAdapter(commons::log::LoggerPtr logger) : logger_(std::move(logger)) {}

  void Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override;
  void Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override;
  void Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override;
  // Throws commons::PanicError after writing, as the wrapped logger does.
  void Panicf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override;
  void Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override;

  using Logger::Debugf;
  using Logger::Errorf;
  using Logger::Infof;
  using Logger::Panicf;
  using Logger::Warnf;

 private:
  const commons::log::LoggerPtr logger_;
};

}  // namespace p2p::common::access_wrapper
