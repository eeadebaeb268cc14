// Start-up and shutdown helpers that the tracker and the peer share: the HTTP router's mode by log
// level, the relay of the terminate signals, the split of Depotry's URL into its base and its
// path, and the shutdown step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/logging/logging.h"

namespace p2p::common::application {

// A shutdown step. A program keeps its steps in a list and runs them with one context, last
// added first.
using Closer = std::function<void(const commons::Context&)>;

// Debug mode of the HTTP routers (each registered route printed once) when the configured level
// is debug or trace, else release mode. Changes a process-wide setting: call during start-up.
void ConfigureHttpRouterAccordingToLogLevel(const LogConfig& config);

// Runs `task`; a commons::PanicError that escapes it is written (its text carries the stack) to
// standard error and ends the process with status 2; any other exception ends it the same way.
// The tracker's and the peer's tasks whose panics end the program run under it.
void ExitOnPanic(const std::function<void()>& task);
// The same with the exit status of the program's choice.
void ExitOnPanicWithStatus(const std::function<void()>& task, int status);

// Bounds glibc's malloc for a process that moves pieces: at most four arenas, allocations under
// 4 MiB from the arenas, and an arena's free top kept up to 64 MiB (plus 16 MiB of growth) before
// it is given back. gRPC allocates the buffers of every socket read itself, on many threads at
// once: with glibc's defaults each thread grows an arena of its own and each is trimmed and grown
// again for almost every piece, which costs more than the transfer; keeping the arenas without
// a bound holds memory that grows with the bytes moved. Here the memory held stays about
// 4 x 80 MiB above what is in use, whatever the size of the files. Piece buffers are reused by
// their owners and do not depend on it. Call first thing in main, before any thread starts.
void BoundAllocatorForPieceTraffic();

// A rendezvous channel (capacity 0) that a task of its own feeds with every signal number
// received from `signals`, each taken by a reader before the next is read. Without `signals`
// nothing is ever sent. When `signals` is closed or `ctx` ends, the result is closed and the task
// ends, also while it waits for a reader that never comes.
//
// The peer feeds it from the signal component:
//   commons::Channel<int> signals(1);
//   signals::RegisterStackDump([signals](int sig) { (void)signals.TrySend(sig); });
//   auto stop = CastOsSignalChannel(processCtx, signals);
commons::Channel<int> CastOsSignalChannel(const commons::Context& ctx,
                                          std::optional<commons::Channel<int>> signals);

// "<scheme>://<host[:port]>" of the URL, or the URL parser's error.
commons::Result<std::string> GetDepotryUrlCore(std::string_view url);
// The URL's request target: its escaped path ("/" when empty), then "?" and the query when it
// has one; or the URL parser's error.
commons::Result<std::string> GetDepotryUrlExtension(std::string_view url);

// The port text of the URL's authority as written ("" when it has none or names no port), or
// the URL parser's error; the same parse as IsValidUrlReference.
commons::Result<std::string> GetUrlPort(std::string_view url);

// Whether the text parses as an RFC 3986 URI reference (an empty text and a bare path do), a
// port being digits only.
bool IsValidUrlReference(std::string_view text);

}  // namespace p2p::common::application
