#include "p2p/common/signals/signals.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/format.h"
#include "commons/base/stacktrace.h"

namespace p2p::common::signals {
namespace {

// Another thread's user-space stack is taken by that thread itself, in the handler of a signal
// sent to it alone; the dumping thread waits a short while for the answer. One capture at a time.
constexpr int kMaxFrames = 64;
constexpr auto kSnapshotWait = std::chrono::milliseconds(500);

struct Snapshot {
  // The thread asked to record its stack; -1 while it writes; 0 when nobody is asked.
  std::atomic<pid_t> asked{0};
  std::atomic<bool> ready{false};
  int depth = 0;
  void* frames[kMaxFrames] = {};
};
Snapshot snapshot;
std::mutex snapshotMu;

int SnapshotSignal() { return SIGRTMIN + 5; }

void OnSnapshotSignal(int) {
  const int saved = errno;
  pid_t self = gettid();
  if (snapshot.asked.compare_exchange_strong(self, -1)) {
    snapshot.depth = backtrace(snapshot.frames, kMaxFrames);
    snapshot.ready.store(true, std::memory_order_release);
  }
  errno = saved;
}

void InstallSnapshotHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    (void)backtrace(warm, 1);  // loads the unwinder now, not inside a handler
    struct sigaction action {};
    action.sa_handler = OnSnapshotSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SnapshotSignal(), &action, nullptr);
  });
}

bool WaitReady(std::chrono::steady_clock::time_point until) {
  while (!snapshot.ready.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The thread's stack as text, or why there is none (a thread that blocks the signal or is gone).
std::string UserStack(pid_t tid) {
  if (tid == gettid()) return commons::CurrentStackTrace();
  std::lock_guard lock(snapshotMu);
  InstallSnapshotHandler();
  snapshot.ready.store(false);
  snapshot.asked.store(tid);
  if (syscall(SYS_tgkill, getpid(), tid, SnapshotSignal()) != 0) {
    snapshot.asked.store(0);
    return "\t(thread gone)";
  }
  if (!WaitReady(std::chrono::steady_clock::now() + kSnapshotWait)) {
    pid_t expected = tid;
    if (snapshot.asked.compare_exchange_strong(expected, 0)) return "\t(no answer)";
    // The handler has begun writing: it finishes without blocking.
    if (!WaitReady(std::chrono::steady_clock::now() + kSnapshotWait)) return "\t(no answer)";
  }
  snapshot.asked.store(0);
  return commons::FormatStackTrace(snapshot.frames, snapshot.depth);
}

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
    out += commons::Sprintf("user stack%s:\n", tid == gettid() ? " (receiving thread)" : "");
    out += UserStack(static_cast<pid_t>(tid));
    out += '\n';
  }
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
