// The request journal and call counters of the stand-ins' control APIs.
//
//   Journal<MyEntry> journal;
//   uint64_t seq = journal.Add(entry);            // numbered in arrival order
//   journal.Update(seq, [&](MyEntry& e) { e.status = 200; });
//   Json list = journal.ToJson([](uint64_t seq, const MyEntry& e) { ... });
//
// Thread safety: every method may be called from any thread. Update's and ToJson's functions run
// under the journal's lock and must not call back into it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "standins/common/json_util.h"

namespace standins::common {

// Bodies up to this size are kept in the journal as they came.
inline constexpr size_t kJournalBodyLimit = 4096;

// True for a body that the journal keeps: at most kJournalBodyLimit bytes of UTF-8 text without
// control characters other than tab, line feed and carriage return.
bool JournalKeepsBody(std::string_view body);

template <class Entry>
class Journal {
 public:
  uint64_t Add(Entry entry) {
    std::lock_guard lock(mu_);
    uint64_t seq = next_seq_++;
    entries_.emplace(seq, std::move(entry));
    return seq;
  }

  // Changes an entry; nothing happens when the journal was cleared since it was added.
  template <class F>
  void Update(uint64_t seq, F&& change) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(seq);
    if (it != entries_.end()) change(it->second);
  }

  template <class F>
  Json ToJson(F&& to_json) const {
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& [seq, e] : entries_) list.push_back(to_json(seq, e));
    return list;
  }

  // Numbering goes on where it was, so an entry never shares its number with an earlier one.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_seq_ = 1;
};

// Calls counted by name.
class Counters {
 public:
  void Add(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(name);
    if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
    ++it->second;
  }
  Json ToJson() const {
    std::lock_guard lock(mu_);
    Json j = Json::object();
    for (const auto& [name, n] : counts_) j[name] = n;
    return j;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    counts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

}  // namespace standins::common
