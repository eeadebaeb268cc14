#include "p2p/common/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/format.h"

namespace p2p::common::signals {
namespace {

std::vector<std::pair<long, std::string>> Threads() {
  std::vector<std::pair<long, std::string>> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    threads.emplace_back(std::atol(line.c_str()),
                         line.substr(open + 1, close - open - 1) + " " + line.substr(close + 2, 1));
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

std::string ReadProcText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAllToStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Dump() {
  std::string capture = CaptureStacks();
  if (capture.size() > kStackDumpBufferSize) capture.resize(kStackDumpBufferSize);
  std::string out = "=== received SIGQUIT ===\n*** thread dump:\n";
  out += capture;
  out += "\n*** end\n\n";
  WriteAllToStderr(out);
}

}  // namespace

std::string ThreadList() {
  auto threads = Threads();
  std::string out = commons::Sprintf("threads: %d\n", static_cast<int64_t>(threads.size()));
  for (const auto& [tid, text] : threads) out += commons::Sprintf("%d %s\n", tid, text);
  return out;
}

std::string CaptureStacks() {
  std::string out = ThreadList();
  for (const auto& [tid, text] : Threads()) {
    std::string base = commons::Sprintf("/proc/self/task/%d/", tid);
    out += commons::Sprintf("\nthread %d %s, waiting in %s\n", tid, text,
                            ReadProcText(base + "wchan"));
    out += ReadProcText(base + "stack");
  }
  out += "\nreceiving thread:\n";
  out += commons::CurrentStackTrace();
  return out;
}

void RegisterStackDump(std::function<void(int signal)> onTerminate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  if (onTerminate) {
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onTerminate = std::move(onTerminate)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGQUIT) {
        Dump();
      } else if (onTerminate) {
        onTerminate(sig);
      }
    }
  }).detach();
}

}  // namespace p2p::common::signals
