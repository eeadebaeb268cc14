// Small helpers of the tracker's multi-node process tests: counting log lines and polling with a
// bound instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace p2p::tracker::application::testing {

inline int CountIn(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or `limit` passes; whether it held.
inline bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace p2p::tracker::application::testing
