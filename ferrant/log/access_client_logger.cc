#include "ferrant/log/access_client_logger.h"

#include <utility>

#include "access/client/logging/logger_adapter.h"
#include "ferrant/log/service_logger.h"

namespace ferrant::log {

access_client::logging::LoggerPtr NewAccessClientLogger(commons::log::LoggerPtr logger) {
  using access_client::logging::CallerContext;
  if (logger)
    return access_client::logging::NewLoggerAdapter(std::move(logger), CallerContext::kDrop);
  return access_client::logging::NewLoggerAdapter([] { return ServiceLogger(); },
                                                  CallerContext::kDrop);
}

}  // namespace ferrant::log
