#include "p2p/client/handler/system_handler.h"

namespace p2p::client::handler {

void SystemHttpHandler::Ping(platform::http::Request&, platform::http::ResponseWriter& w) const {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(200);
  (void)w.Write("ok");
}

SystemHttpHandlerPtr NewSystemHttpResource(const commons::Context&,
                                           const p2p::common::LoggerBearer& bearer) {
  return std::make_shared<SystemHttpHandler>(bearer.GetLogger("system_handler"));
}

}  // namespace p2p::client::handler
