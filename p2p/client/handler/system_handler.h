// The peer's own small routes: the health ping.
//
// Thread safety: immutable after construction; Ping may run on any number of threads at once.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/common/logging/logging.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace p2p::client::handler {

class SystemHttpHandler {
 public:
  explicit SystemHttpHandler(commons::log::LoggerPtr logger) : logger_(std::move(logger)) {}

  // 200, "Content-Type: text/plain; charset=utf-8" and the two bytes "ok"; reads nothing of the
  // request.
  void Ping(platform::http::Request& r, platform::http::ResponseWriter& w) const;

  const commons::log::LoggerPtr& Logger() const { return logger_; }

 private:
  commons::log::LoggerPtr logger_;
};

using SystemHttpHandlerPtr = std::shared_ptr<const SystemHttpHandler>;

// The handler with the bearer's logger "system_handler".
SystemHttpHandlerPtr NewSystemHttpResource(const commons::Context& ctx,
                                           const p2p::common::LoggerBearer& bearer);

}  // namespace p2p::client::handler
