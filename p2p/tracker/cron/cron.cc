#include "p2p/tracker/cron/cron.h"

#include <time.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commons/base/format.h"

namespace p2p::tracker::cron {
namespace {

using SystemClock = std::chrono::system_clock;

struct FieldRange {
  const char* name;
  int min;
  int max;
};

constexpr FieldRange kFields[5] = {{"minute", 0, 59},
                                   {"hour", 0, 23},
                                   {"day of month", 1, 31},
                                   {"month", 1, 12},
                                   {"day of week", 0, 7}};

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t next = text.find(sep, pos);
    parts.push_back(text.substr(pos, next == std::string_view::npos ? text.npos : next - pos));
    if (next == std::string_view::npos) return parts;
    pos = next + 1;
  }
}

commons::Result<int> parseNumber(std::string_view text, const FieldRange& field) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "%s: %q is not a number", field.name, text));
  }
  if (value < field.min || value > field.max) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "%s: %d is outside %d-%d", field.name, value,
                                               field.min, field.max));
  }
  return value;
}

// The values of one field as bits; `any` tells whether it was "*" or "?".
commons::Result<std::bitset<64>> parseField(std::string_view text, const FieldRange& field,
                                            bool* any) {
  std::bitset<64> bits;
  *any = text == "*" || text == "?";
  for (std::string_view item : splitOn(text, ',')) {
    std::string_view range = item;
    int step = 1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      auto parsed = parseNumber(item.substr(slash + 1), FieldRange{field.name, 1, field.max + 1});
      if (!parsed) return commons::Unexpected(parsed.error());
      step = *parsed;
    }
    int low = field.min;
    int high = field.max;
    if (range == "*" || range == "?") {
      // the whole field
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = parseNumber(range.substr(0, dash), field);
      if (!a) return commons::Unexpected(a.error());
      auto b = parseNumber(range.substr(dash + 1), field);
      if (!b) return commons::Unexpected(b.error());
      if (*a > *b) {
        return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                   "%s: range %q is reversed", field.name, range));
      }
      low = *a;
      high = *b;
    } else {
      auto a = parseNumber(range, field);
      if (!a) return commons::Unexpected(a.error());
      low = *a;
      // "a/n" runs to the field's end; a plain number is itself alone.
      high = item.find('/') != std::string_view::npos ? field.max : *a;
    }
    for (int v = low; v <= high; v += step) bits.set(v);
  }
  return bits;
}

template <size_t N>
std::bitset<N> narrow(const std::bitset<64>& bits) {
  std::bitset<N> out;
  for (size_t i = 0; i < N; ++i) out[i] = bits[i];
  return out;
}

bool dayMatches(const Schedule& s, const struct tm& t) {
  const bool dom = s.daysOfMonth[t.tm_mday];
  const bool dow = s.daysOfWeek[t.tm_wday];
  if (s.anyDayOfMonth || s.anyDayOfWeek) return dom && dow;
  return dom || dow;
}

struct tm localOf(time_t t) {
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

time_t mkLocal(struct tm t) {
  t.tm_isdst = -1;
  return mktime(&t);
}

class SchedulerImpl final : public Scheduler {
 public:
  explicit SchedulerImpl(SchedulerOptions options)
      : clock_(options.clock ? std::move(options.clock) : [] { return SystemClock::now(); }),
        maxSleep_(options.maxSleep > commons::Duration::zero() ? options.maxSleep
                                                               : std::chrono::minutes(1)) {}
  ~SchedulerImpl() override { Stop(); }

  commons::Result<EntryId> AddFunc(std::string_view expression, std::function<void()> fn) override {
    auto schedule = Parse(expression);
    if (!schedule) return commons::Unexpected(schedule.error());
    std::lock_guard lock(mu_);
    const EntryId id = ++lastId_;
    Entry entry{*schedule, schedule->Next(clock_()),
                std::make_shared<std::function<void()>>(std::move(fn))};
    entries_.emplace(id, std::move(entry));
    ++generation_;
    changed_.notify_all();
    return id;
  }

  void Remove(EntryId id) override {
    std::lock_guard lock(mu_);
    entries_.erase(id);
    ++generation_;
    changed_.notify_all();
  }

  void Start() override {
    std::lock_guard lock(mu_);
    if (task_.joinable() || stopped_) return;
    task_ = std::thread([this] { run(); });
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    std::lock_guard once(stopMu_);
    if (task_.joinable()) task_.join();
  }

  void Wake() override {
    std::lock_guard lock(mu_);
    ++generation_;
    changed_.notify_all();
  }

 private:
  struct Entry {
    Schedule schedule;
    std::optional<TimePoint> next;
    std::shared_ptr<std::function<void()>> fn;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const TimePoint now = clock_();
      std::shared_ptr<std::function<void()>> due;
      std::optional<TimePoint> earliest;
      for (auto& [id, entry] : entries_) {
        if (!entry.next) continue;
        if (*entry.next <= now && !due) {
          due = entry.fn;
          entry.next = entry.schedule.Next(now);
        }
        if (entry.next && (!earliest || *entry.next < *earliest)) earliest = entry.next;
      }
      if (due) {
        lock.unlock();
        try {
          (*due)();
        } catch (...) {
          // An entry's fault ends that run only; the schedule goes on.
        }
        lock.lock();
        continue;
      }
      commons::Duration sleep = maxSleep_;
      if (earliest) sleep = std::min<commons::Duration>(sleep, *earliest - now);
      const uint64_t generation = generation_;
      changed_.wait_for(lock, sleep, [&] { return stopped_ || generation_ != generation; });
    }
  }

  const std::function<TimePoint()> clock_;
  const commons::Duration maxSleep_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<EntryId, Entry> entries_;  // guarded by mu_
  EntryId lastId_ = 0;                // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_; grows with every change and Wake
  bool stopped_ = false;              // guarded by mu_
  std::mutex stopMu_;
  std::thread task_;
};

}  // namespace

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
  time_t t = SystemClock::to_time_t(after);
  // The next whole minute strictly after `after`.
  {
    struct tm local = localOf(t);
    local.tm_sec = 0;
    time_t floor = mkLocal(local);
    if (SystemClock::from_time_t(floor) <= after) floor += 60;
    // mkLocal may land before `after` around a clock change; step on whole minutes instead.
    while (SystemClock::from_time_t(floor) <= after) floor += 60;
    t = floor;
  }
  const time_t limit = t + time_t{5} * 366 * 24 * 3600;
  while (t <= limit) {
    struct tm local = localOf(t);
    time_t candidate = t;
    if (!months[local.tm_mon + 1]) {
      local.tm_mon += 1;
      local.tm_mday = 1;
      local.tm_hour = 0;
      local.tm_min = 0;
      candidate = mkLocal(local);
    } else if (!dayMatches(*this, local)) {
      local.tm_mday += 1;
      local.tm_hour = 0;
      local.tm_min = 0;
      candidate = mkLocal(local);
    } else if (!hours[local.tm_hour]) {
      local.tm_hour += 1;
      local.tm_min = 0;
      candidate = mkLocal(local);
    } else if (!minutes[local.tm_min]) {
      candidate = t + 60;
    } else {
      return SystemClock::from_time_t(t);
    }
    // Never go back (a repeated hour when the clock is set back).
    t = candidate > t ? candidate : t + 60;
  }
  return std::nullopt;
}

commons::Result<Schedule> Parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < expression.size()) {
    size_t start = expression.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = expression.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = expression.size();
    fields.push_back(expression.substr(start, end - start));
    pos = end;
  }
  if (fields.size() != 5) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "expected exactly 5 fields, found %d: %q",
                                               static_cast<int>(fields.size()), expression));
  }
  Schedule s;
  std::bitset<64> bits[5];
  bool any[5] = {};
  for (int i = 0; i < 5; ++i) {
    auto parsed = parseField(fields[i], kFields[i], &any[i]);
    if (!parsed) return commons::Unexpected(parsed.error());
    bits[i] = *parsed;
  }
  // 7 is Sunday as 0 is.
  if (bits[4][7]) bits[4].set(0);
  s.minutes = narrow<60>(bits[0]);
  s.hours = narrow<24>(bits[1]);
  s.daysOfMonth = narrow<32>(bits[2]);
  s.months = narrow<13>(bits[3]);
  s.daysOfWeek = narrow<7>(bits[4]);
  s.anyDayOfMonth = any[2];
  s.anyDayOfWeek = any[4];
  return s;
}

SchedulerPtr NewScheduler(SchedulerOptions options) {
  return std::make_shared<SchedulerImpl>(std::move(options));
}

}  // namespace p2p::tracker::cron
