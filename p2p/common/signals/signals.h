// The process's signals. The signals a program handles are blocked before any thread starts and
// received by one thread with sigwait, so no work ever runs inside a signal handler.
//
// RegisterStackDump must be called first in main, before any thread exists: threads inherit the
// blocked set, and a thread started earlier would still take SIGQUIT's default action. It is
// called once per process; the receiving thread lives as long as the process.
#pragma once

#include <functional>
#include <string>

namespace p2p::common::signals {

// The size the captured text is cut at.
inline constexpr size_t kStackDumpBufferSize = 2097152;

// Blocks SIGQUIT (and SIGINT and SIGTERM when `onTerminate` is given) in the calling thread and
// starts the receiving thread. On SIGQUIT it writes to stderr, in one write:
// "=== received SIGQUIT ===", a line announcing the dump, the capture (cut at
// kStackDumpBufferSize), a line break, "*** end" and an empty line; the process goes on.
// SIGINT and SIGTERM go to `onTerminate` on the receiving thread.
void RegisterStackDump(std::function<void(int signal)> onTerminate = {});

// One line per thread: its id, name and state, from /proc.
std::string ThreadList();

// What a dump holds: the thread list, then for each thread its kernel wait channel, its kernel
// stack where the system lets us read it, and its user-space stack. Another thread records its
// own stack in the handler of a real-time signal (SIGRTMIN + 5) sent to it alone; a thread that
// blocks that signal, or does not answer within half a second, is listed without one.
std::string CaptureStacks();

}  // namespace p2p::common::signals
