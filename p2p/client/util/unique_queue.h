// A queue that holds each key once until it is taken: the watch folder gathers changed files in
// it between two scans, so a file written many times is handled once.
//
//   UniqueQueue<std::string> queue(100);
//   queue.Add(ctx, path, name);            // a second Add of a queued path changes nothing
//   auto [path, name] = queue.Next(ctx, false);
//   if (path.empty()) ...                  // nothing queued
//
// A key queued again before it is taken keeps the value of its first Add; once taken, the next
// Add queues it anew. Keys come out oldest first. The empty key is the "nothing" answer of Next,
// so it is not a key to add.
//
// Threads: every operation is safe from any number of tasks. Add waits while every slot is taken,
// so the keys must be taken by another task than the one that adds them; the context given to
// Add is its way out.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace p2p::client::util {

template <class V>
class UniqueQueue {
 public:
  explicit UniqueQueue(size_t slots) : channel_(slots) {}

  // Queues the key unless it is queued already. Waits for a free slot; the context's error when
  // it ends first (the key is then forgotten, so a later Add queues it).
  commons::Status Add(const commons::Context& ctx, const std::string& key, V value) {
    {
      std::lock_guard lock(mu_);
      if (!data_.try_emplace(key, std::move(value)).second) return {};
    }
    auto sent = channel_.Send(ctx, key);
    if (!sent) {
      std::lock_guard lock(mu_);
      data_.erase(key);
    }
    return sent;
  }

  // The oldest key with its value. With `wait` it waits for one (the empty key when the context
  // ends first); without, it answers at once, with the empty key when nothing is queued.
  std::pair<std::string, std::optional<V>> Next(const commons::Context& ctx, bool wait) {
    std::optional<commons::Result<std::string>> key;
    if (wait) {
      key = channel_.Recv(ctx);
    } else {
      key = channel_.TryRecv();
    }
    if (!key || !*key) return {};
    std::lock_guard lock(mu_);
    auto it = data_.find(**key);
    if (it == data_.end()) return {};
    std::pair<std::string, std::optional<V>> out{it->first, std::move(it->second)};
    data_.erase(it);
    return out;
  }

  // Keys queued now (a snapshot).
  size_t Size() const { return channel_.Size(); }

 private:
  commons::Channel<std::string> channel_;
  std::mutex mu_;  // the test-and-store of Add and the take-and-remove of Next
  std::unordered_map<std::string, V> data_;
};

}  // namespace p2p::client::util
