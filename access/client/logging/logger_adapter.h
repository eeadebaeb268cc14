// The library's minimal logger written through a program's commons::log logger: each operation
// goes to the logger's operation of the same level with the same format and arguments, when that
// level is enabled. ferrant, the tracker and the peer install one as the library's logger.
//
// The logger comes from a source asked at each line, so a program that switches its logger later
// (ferrant's service logger) is followed. The caller's context is passed on, or dropped for a
// program whose lines must not take the library's trace ids (ferrant).
//
// Threads: safe from any thread; the adapter holds nothing but the source.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "access/client/logging/logger.h"
#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"

namespace access_client::logging {

// The logger to write through; never null.
using LogSource = std::function<commons::log::LoggerPtr()>;

enum class CallerContext {
  kPass,  // lines carry the caller's context
  kDrop,  // lines carry a background context
};

class LoggerAdapter final : public Logger {
 public:
  LoggerAdapter(LogSource source, CallerContext context)
      : source_(std::move(source)), context_(context) {}

  void Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override;
  void Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const override;
  void Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override;
  // Throws commons::PanicError after writing, as the wrapped logger does.
  void PanicAndThrowf(const commons::Context& ctx, const commons::LocatedFormat& format,
                      std::span<const commons::FormatArg> args) const override;
  void Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const override;

  // The argument-packing forms of the interface.
  using Logger::Debugf;
  using Logger::Errorf;
  using Logger::Infof;
  using Logger::PanicAndThrowf;
  using Logger::Warnf;

 private:
  void Write(commons::log::Level level, const commons::Context& ctx,
             const commons::LocatedFormat& format, std::span<const commons::FormatArg> args) const;

  const LogSource source_;
  const CallerContext context_;
};

// Writes through `logger` (not null).
std::shared_ptr<LoggerAdapter> NewLoggerAdapter(commons::log::LoggerPtr logger,
                                                CallerContext context = CallerContext::kPass);
// Writes through whatever `source` returns at each line.
std::shared_ptr<LoggerAdapter> NewLoggerAdapter(LogSource source,
                                                CallerContext context = CallerContext::kPass);

}  // namespace access_client::logging
