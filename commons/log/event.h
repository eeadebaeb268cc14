// The in-memory log event and the event logger that hands events to a sink.
//
// An Event is one log message as a set of typed fields: its level, the time and caller when the
// event logger's hooks ask for them, the fields of the event logger (a logger name, the service
// name, ...), the fields added for this message (a trace id, the diagnostic map) and the message.
// A sink turns events into output (a log line, a test's list); nothing here serialises them.
//
// EventLogger is an immutable value: copies share the sink and the fixed fields, and every
// operation may be called from any thread. Sinks are called concurrently from every logging
// thread and must serialise their own output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commons/log/level.h"

namespace commons::log {

// A field's value: text, integer, boolean or floating-point number.
using FieldValue = std::variant<std::string, int64_t, bool, double>;

struct Field {
  std::string name;
  FieldValue value;
};

using Fields = std::vector<Field>;

// What writing an event does once the sink has it.
enum class EventEnd : uint8_t {
  kReturn,  // nothing more
  kExit,    // flush the sink and end the process with status 1
  kPanic,   // raise commons::PanicError with the message
};

struct Event {
  Level level = Level::kInfo;  // written as the "level" field, LevelName(level)
  EventEnd end = EventEnd::kReturn;
  // Set on writing when the event logger has the time hook ("time"); the local wall clock.
  std::optional<std::chrono::system_clock::time_point> time;
  // "path:line" of the code that called the Logger operation, set on writing when the event
  // logger has the caller hook ("caller"); empty otherwise.
  std::string caller;
  // The event logger's fields, shared rather than copied; may be null.
  std::shared_ptr<const Fields> logger_fields;
  // Fields added to this event, in the order added.
  Fields fields;
  // "message"; empty means the event has none.
  std::string message;

  Event& AddText(std::string name, std::string value) {
    fields.push_back(
        {std::move(name), FieldValue(std::in_place_type<std::string>, std::move(value))});
    return *this;
  }
  Event& AddInt(std::string name, int64_t value) {
    fields.push_back({std::move(name), FieldValue(std::in_place_type<int64_t>, value)});
    return *this;
  }
  Event& AddBool(std::string name, bool value) {
    fields.push_back({std::move(name), FieldValue(std::in_place_type<bool>, value)});
    return *this;
  }
  Event& AddDouble(std::string name, double value) {
    fields.push_back({std::move(name), FieldValue(std::in_place_type<double>, value)});
    return *this;
  }

  // Every field, the event logger's first, then this event's own in the order added.
  template <class F>
  void ForEachField(F&& f) const {
    if (logger_fields) {
      for (const Field& field : *logger_fields) f(field);
    }
    for (const Field& field : fields) f(field);
  }

  // The value of the last field with the name (an event's own field overrides the logger's),
  // or null.
  const FieldValue* Find(std::string_view name) const;
  // The text of that field, or null when it is missing or not text.
  const std::string* FindText(std::string_view name) const;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Writes one event. Called concurrently; must not throw.
  virtual void Write(const Event& event) = 0;
  // Pushes out whatever is buffered; called before the process ends on a fatal event.
  virtual void Flush() {}
};

class EventLogger {
 public:
  // Without a sink, events are dropped (a fatal or panic event still ends or raises).
  EventLogger() = default;
  explicit EventLogger(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Copies that add a field to every event.
  EventLogger With(std::string name, FieldValue value) const;
  EventLogger WithText(std::string name, std::string value) const {
    return With(std::move(name), FieldValue(std::in_place_type<std::string>, std::move(value)));
  }
  EventLogger WithInt(std::string name, int64_t value) const {
    return With(std::move(name), FieldValue(std::in_place_type<int64_t>, value));
  }
  EventLogger WithBool(std::string name, bool value) const {
    return With(std::move(name), FieldValue(std::in_place_type<bool>, value));
  }
  // Copies whose events carry the time, respectively the caller.
  EventLogger WithTimestamp() const;
  EventLogger WithCaller() const;

  // A new event at the level, carrying this logger's fields.
  Event NewEvent(Level level) const;

  // Applies the time and caller hooks (`caller` is the code that called the Logger operation),
  // hands the event to the sink, then does what the event's `end` asks: for kExit flushes the
  // sink and ends the process at once with status 1; for kPanic throws commons::PanicError with
  // the message.
  void Write(Event event, const std::source_location& caller) const;

  const std::shared_ptr<EventSink>& sink() const { return sink_; }
  const Fields& fields() const;
  bool has_timestamp() const { return timestamp_; }
  bool has_caller() const { return caller_; }

 private:
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<const Fields> fields_;
  bool timestamp_ = false;
  bool caller_ = false;
};

// Makes the event for one message, or none when nothing is to be logged at that level.
using EventFactory = std::function<std::optional<Event>(const EventLogger&, Level)>;

// Trace to error give a plain event; fatal an event that ends the process once written; panic
// one that raises once written; any other level none.
std::optional<Event> defaultEventFactory(const EventLogger& logger, Level level);

}  // namespace commons::log
