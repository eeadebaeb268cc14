// The access client's minimal logger: five levelled operations, each with a request context, a
// format and its arguments, and one process-wide slot for the logger the program installs.
//
//   GetLogger()->Warnf(ctx, "failed to parse '%v'", text);
//
// A variadic template cannot be virtual, so implementations take the arguments as a span of
// commons::FormatArg (as commons::log::TraceLogger::Log does) and the templates below pack them.
// Outside text goes in as an argument, never as the format.
//
// Threads: implementations must be safe from any thread. SetLogger, GetLogger and
// ResetLoggerForTest may race with each other; a caller keeps the logger it got alive.
// PanicAndThrowf writes and then throws commons::PanicError.
#pragma once

#include <memory>
#include <span>

#include "commons/base/context.h"
#include "commons/base/format.h"

namespace access_client::logging {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debugf(const commons::Context& ctx, const commons::LocatedFormat& format,
                      std::span<const commons::FormatArg> args) const = 0;
  virtual void Errorf(const commons::Context& ctx, const commons::LocatedFormat& format,
                      std::span<const commons::FormatArg> args) const = 0;
  virtual void Infof(const commons::Context& ctx, const commons::LocatedFormat& format,
                     std::span<const commons::FormatArg> args) const = 0;
  virtual void PanicAndThrowf(const commons::Context& ctx, const commons::LocatedFormat& format,
                              std::span<const commons::FormatArg> args) const = 0;
  virtual void Warnf(const commons::Context& ctx, const commons::LocatedFormat& format,
                     std::span<const commons::FormatArg> args) const = 0;

  template <class... Args>
  void Debugf(const commons::Context& ctx, commons::LocatedFormat format,
              const Args&... args) const {
    With(&Logger::Debugf, ctx, format, args...);
  }
  template <class... Args>
  void Errorf(const commons::Context& ctx, commons::LocatedFormat format,
              const Args&... args) const {
    With(&Logger::Errorf, ctx, format, args...);
  }
  template <class... Args>
  void Infof(const commons::Context& ctx, commons::LocatedFormat format,
             const Args&... args) const {
    With(&Logger::Infof, ctx, format, args...);
  }
  template <class... Args>
  void PanicAndThrowf(const commons::Context& ctx, commons::LocatedFormat format,
                      const Args&... args) const {
    With(&Logger::PanicAndThrowf, ctx, format, args...);
  }
  template <class... Args>
  void Warnf(const commons::Context& ctx, commons::LocatedFormat format,
             const Args&... args) const {
    With(&Logger::Warnf, ctx, format, args...);
  }

 private:
  using Op = void (Logger::*)(const commons::Context&, const commons::LocatedFormat&,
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
};

using LoggerPtr = std::shared_ptr<const Logger>;

// Lines on standard error: the local time as "YYYY/MM/DD hh:mm:ss ", a level prefix ("DEBUG  ",
// "INFO  ", "WARN  ", "ERROR "; none for PanicAndThrowf) and the message, each line in one write.
// The context is ignored.
LoggerPtr DefaultLogger();
// The same, writing to `fd` (not owned; it must outlive the logger).
LoggerPtr NewDefaultLogger(int fd);

// The installed logger, else DefaultLogger().
LoggerPtr GetLogger();
// Installs the process-wide logger; null means none.
void SetLogger(LoggerPtr logger);
void ResetLoggerForTest();

}  // namespace access_client::logging
