// The logger every ferrant component writes through. Until start-up installs the file logger
// (Init in logger.h), lines go to the default logger (DefaultServiceLogger: "Info: " and the text
// on standard output). Safe from any thread; a component asks for the logger at each use, so the
// switch reaches lines logged afterwards.
#pragma once

#include "commons/log/logger.h"

namespace ferrant::log {

commons::log::LoggerPtr ServiceLogger();
// Installs `logger` (null restores the default logger); returns the one it replaced.
commons::log::LoggerPtr SetServiceLogger(commons::log::LoggerPtr logger);

}  // namespace ferrant::log
