// The access client library's logger for ferrant: the library's lines go to ferrant's log through
// the library's one adapter (access/client/logging/logger_adapter.h). ferrant's lines carry its
// own trace ids, so the library's contexts are dropped.
#pragma once

#include "access/client/logging/logger.h"
#include "commons/log/logger.h"

namespace ferrant::log {

// Writes through `logger`, or when it is null through the service logger in place at each line.
access_client::logging::LoggerPtr NewAccessClientLogger(commons::log::LoggerPtr logger);

}  // namespace ferrant::log
