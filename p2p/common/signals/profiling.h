// What a process can tell about itself over HTTP without a profiler built in: its command line,
// the allocator's statistics and its thread list. Served by ferrant's profiling listener under
// "/pprof" and by the peer's front under "/debug/pprof".
#pragma once

#include <string>

#include "platform/http/router.h"

namespace p2p::common::signals {

// The command line of this process, its arguments separated by NUL bytes.
std::string CommandLine();

// glibc's statistics of the heap, one "name: value" line each.
std::string AllocatorStatistics();

// Answers the paths under `prefix` (no trailing slash): `prefix` and `prefix`/ (an index),
// "cmdline", "heap" and "allocs" (allocator statistics), "goroutine" and "threadcreate" (the
// thread list), with 200 and text; 501 with an empty body for every other path ("profile",
// "trace", "block", "mutex", "symbol" among them).
platform::http::Handler ProfilingHandler(std::string prefix);

}  // namespace p2p::common::signals
