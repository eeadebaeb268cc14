// The fault guard of ferrant's background tasks: whatever escapes a task is logged with its stack
// and ends only that task, never the process.
//
//   commons::SpawnDetached(utils::Guarded([] { lookUpServiceId(); }));
//
// RecoverFromPanic is meant for the catch-all block at the edge of a task (Guarded puts it
// there). It logs through the service logger: first, with its plain print, "<fault>: <stack>",
// then at error level "Recovered from: <fault>". A commons::PanicError carries the stack where it
// was raised; for any other exception the stack is the one of the catching task. Safe from any
// thread.
#pragma once

#include <utility>

namespace ferrant::utils {

// Logs the exception being handled. Call only from inside a catch block.
void RecoverFromPanic();

// `task` wrapped so that a fault escaping it goes to RecoverFromPanic.
template <class F>
auto Guarded(F task) {
  return [task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      RecoverFromPanic();
    }
  };
}

}  // namespace ferrant::utils
