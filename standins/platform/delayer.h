// Runs functions after a delay on one thread of its own: the delays of fault switches on gRPC
// calls (whose handlers must not block) and the periodic KEEP_ALIVE.
//
// Thread safety: After may be called from any thread. The functions run one after another on the
// delayer's thread and must not block for long. The destructor drops what has not run yet and
// waits for the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace standins::platform {

class Delayer {
 public:
  Delayer();
  ~Delayer();
  Delayer(const Delayer&) = delete;
  Delayer& operator=(const Delayer&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace standins::platform
