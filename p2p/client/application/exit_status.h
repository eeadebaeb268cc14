// The peer program's exit statuses: 0 after an orderly shutdown, 2 for a command line that does
// not parse, 1 when a panic-level line ends it (start-up failures and failures of its serving
// tasks alike) or when the service home or the configuration cannot be read.
#pragma once

#include <functional>

#include "p2p/common/application/application.h"

namespace p2p::client::application {

inline constexpr int kPanicExitStatus = 1;
inline constexpr int kCommandLineExitStatus = 2;

// Runs `task`; a panic that escapes it ends the process with kPanicExitStatus once its text is
// on standard error. The peer's tasks whose panics end the program run under it.
inline void ExitOnPeerPanic(const std::function<void()>& task) {
  p2p::common::application::ExitOnPanicWithStatus(task, kPanicExitStatus);
}

}  // namespace p2p::client::application
