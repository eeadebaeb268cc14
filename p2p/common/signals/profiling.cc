#include "p2p/common/signals/profiling.h"

#include <malloc.h>

#include <fstream>
#include <sstream>

#include "commons/base/format.h"
#include "p2p/common/signals/signals.h"

namespace p2p::common::signals {

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a heap profile can say without instrumenting allocations.
std::string AllocatorStatistics() {
  struct mallinfo2 info = ::mallinfo2();
  return commons::Sprintf(
      "arena: %d\nin use: %d\nfree: %d\nmmapped regions: %d\nmmapped bytes: %d\n"
      "releasable at the top: %d\n",
      static_cast<int64_t>(info.arena), static_cast<int64_t>(info.uordblks),
      static_cast<int64_t>(info.fordblks), static_cast<int64_t>(info.hblks),
      static_cast<int64_t>(info.hblkhd), static_cast<int64_t>(info.keepcost));
}

platform::http::Handler ProfilingHandler(std::string prefix) {
  return [prefix = std::move(prefix)](platform::http::Request& r,
                                      platform::http::ResponseWriter& w) {
    std::string name;
    const std::string& path = r.Path();
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      name = path.size() == prefix.size() ? "" : path.substr(prefix.size() + 1);
    } else {
      name = "?";
    }
    std::string body;
    if (name.empty()) {
      body = commons::Sprintf(
          "%s/\n\nProfiles:\n"
          "  cmdline: the command line of this process\n"
          "  heap: allocator statistics (also served as allocs)\n"
          "  goroutine: the threads of this process (also served as threadcreate)\n"
          "Not available in this process (501): profile, trace, block, mutex, symbol\n",
          prefix);
    } else if (name == "cmdline") {
      body = CommandLine();
    } else if (name == "heap" || name == "allocs") {
      body = AllocatorStatistics();
    } else if (name == "goroutine" || name == "threadcreate") {
      body = ThreadList();
    } else {
      w.SetStatus(501);
      (void)w.Write("");
      return;
    }
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.SetStatus(200);
    (void)w.Write(body);
  };
}

}  // namespace p2p::common::signals
