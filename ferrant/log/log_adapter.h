// The logger that the access client library writes through (its minimal Logger): its five
// operations take a context, which is dropped, and write through a ferrant logger (the service
// logger), each argument passed on as an argument of its own.
//
// Threads: safe from any thread; the adapter holds nothing but the logger.
#pragma once

#include <memory>
#include <span>

#include "access/client/logging/logger.h"
#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"

namespace ferrant::log {

class logAdapter : public access_client::permissions_cache::Logger {
 public:
  // Null `adapter` follows the service logger in place at each call.
  explicit logAdapter(commons::log::LoggerPtr adapter) : adapter_(std::move(adapter)) {}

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

  // The argument-packing forms of the interface.
  using Logger::Debugf;
  using Logger::Errorf;
  using Logger::Infof;
  using Logger::Panicf;
  using Logger::Warnf;

 private:
  commons::log::LoggerPtr logger() const;

  const commons::log::LoggerPtr adapter_;
};

std::shared_ptr<logAdapter> NewLogAdapter(commons::log::LoggerPtr logger);

}  // namespace ferrant::log
