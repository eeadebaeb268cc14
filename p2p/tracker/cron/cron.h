// A small cron scheduler for the tracker's leader-only jobs: five-field expressions and one task
// that runs the due entries in local time.
//
//   auto scheduler = NewScheduler();
//   scheduler->Start();
//   auto id = scheduler->AddFunc("5 3 ? * *", [] { ... });   // 03:05 every day
//   scheduler->Remove(*id);
//   scheduler->Stop();                                        // waits for a running function
//
// Grammar, per field (minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-6
// with 7 also Sunday): "*" or "?" (any), a number, a range "a-b", a step "*/n" or "a-b/n" or
// "a/n" (from a to the field's end), and lists of these separated by ",". Exactly five fields
// separated by blanks; anything else, a value out of its field's range, a reversed range or a
// step of 0 is refused. As in the usual cron, when both day fields are restricted a day matches
// either of them; when one of them is "*" or "?" both must match.
//
// Thread safety: every operation may be called from any task; entries run one at a time on the
// scheduler's task, so an entry that runs long delays the others.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace p2p::tracker::cron {

using TimePoint = std::chrono::system_clock::time_point;

struct Schedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> daysOfMonth;  // 1 to 31
  std::bitset<13> months;       // 1 to 12
  std::bitset<7> daysOfWeek;    // 0 (Sunday) to 6
  bool anyDayOfMonth = false;   // the field was "*" or "?"
  bool anyDayOfWeek = false;

  // The first whole local minute strictly after `after` that matches; none within five years.
  std::optional<TimePoint> Next(TimePoint after) const;
};

commons::Result<Schedule> Parse(std::string_view expression);

// An entry's id; never 0 (0 means none to the callers that keep one).
using EntryId = int64_t;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Adds `fn` under the expression; fails with the parser's error and adds nothing.
  virtual commons::Result<EntryId> AddFunc(std::string_view expression,
                                           std::function<void()> fn) = 0;
  // Removes the entry; an unknown id is ignored. A run under way finishes.
  virtual void Remove(EntryId id) = 0;
  // Starts the task; a second call does nothing.
  virtual void Start() = 0;
  // Ends the task after the function it runs, if any; idempotent. Not from inside an entry.
  virtual void Stop() = 0;
  // Wakes the task to look at the clock again (for a clock that jumps, as a test's does).
  virtual void Wake() = 0;
};
using SchedulerPtr = std::shared_ptr<Scheduler>;

struct SchedulerOptions {
  // The current time; the system clock when empty.
  std::function<TimePoint()> clock{};
  // The longest the task sleeps before it reads the clock again (a clock set by hand, a
  // suspended machine); 0: one minute.
  commons::Duration maxSleep{0};
};

SchedulerPtr NewScheduler(SchedulerOptions options = {});

}  // namespace p2p::tracker::cron
