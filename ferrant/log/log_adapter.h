// The logger that the access client library writes through: its five operations take a context,
// which is dropped, and write through a ferrant logger (the service logger), each argument passed
// on as an argument of its own.
//
// Threads: safe from any thread; the adapter holds nothing but the logger.
#pragma once

#include <memory>
#include <span>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"

namespace ferrant::log {

class logAdapter {
 public:
  // Null `adapter` follows the service logger in place at each call.
  explicit logAdapter(commons::log::LoggerPtr adapter) : adapter_(std::move(adapter)) {}

  void Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const;
  void Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const;
  void Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const;
  // Throws commons::PanicError after writing, as the wrapped logger does.
  void Panicf(const commons::Context& ctx, const commons::LocatedFormat& format,
              std::span<const commons::FormatArg> args) const;
  void Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
             std::span<const commons::FormatArg> args) const;

  template <class... Args>
  void Debugf(const commons::Context& ctx, commons::LocatedFormat format,
              const Args&... args) const {
    With(&logAdapter::Debugf, ctx, format, args...);
  }
  template <class... Args>
  void Errorf(const commons::Context& ctx, commons::LocatedFormat format,
              const Args&... args) const {
    With(&logAdapter::Errorf, ctx, format, args...);
  }
  template <class... Args>
  void Infof(const commons::Context& ctx, commons::LocatedFormat format,
             const Args&... args) const {
    With(&logAdapter::Infof, ctx, format, args...);
  }
  template <class... Args>
  void Panicf(const commons::Context& ctx, commons::LocatedFormat format,
              const Args&... args) const {
    With(&logAdapter::Panicf, ctx, format, args...);
  }
  template <class... Args>
  void Warnf(const commons::Context& ctx, commons::LocatedFormat format,
             const Args&... args) const {
    With(&logAdapter::Warnf, ctx, format, args...);
  }

 private:
  using Op = void (logAdapter::*)(const commons::Context&, const commons::LocatedFormat&,
                                  std::span<const commons::FormatArg>) const;
  template <class... Args>
  void With(Op op, const commons::Context& ctx, const commons::LocatedFormat& format,
            const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      (this->*op)(ctx, format, {});
    } else {
      const commons::FormatArg list[] = {commons::FormatArg(args)...};
      (this->*op)(ctx, format, std::span<const commons::FormatArg>(list));
    }
  }
  commons::log::LoggerPtr logger() const;

  const commons::log::LoggerPtr adapter_;
};

std::shared_ptr<logAdapter> NewLogAdapter(commons::log::LoggerPtr logger);

}  // namespace ferrant::log
