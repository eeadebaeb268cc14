#include "commons/log/event.h"

#include <cstdlib>

#include "commons/base/error.h"

namespace commons::log {

const FieldValue* Event::Find(std::string_view name) const {
  const FieldValue* found = nullptr;
  ForEachField([&](const Field& field) {
    if (field.name == name) found = &field.value;
  });
  return found;
}

const std::string* Event::FindText(std::string_view name) const {
  const FieldValue* value = Find(name);
  return value ? std::get_if<std::string>(value) : nullptr;
}

EventLogger EventLogger::With(std::string name, FieldValue value) const {
  EventLogger copy = *this;
  auto fields = fields_ ? std::make_shared<Fields>(*fields_) : std::make_shared<Fields>();
  fields->push_back({std::move(name), std::move(value)});
  copy.fields_ = std::move(fields);
  return copy;
}

EventLogger EventLogger::WithTimestamp() const {
  EventLogger copy = *this;
  copy.timestamp_ = true;
  return copy;
}

EventLogger EventLogger::WithCaller() const {
  EventLogger copy = *this;
  copy.caller_ = true;
  return copy;
}

const Fields& EventLogger::fields() const {
  static const Fields kNone;
  return fields_ ? *fields_ : kNone;
}

Event EventLogger::NewEvent(Level level) const {
  Event event;
  event.level = level;
  event.logger_fields = fields_;
  return event;
}

void EventLogger::Write(Event event, const std::source_location& caller) const {
  if (timestamp_) event.time = std::chrono::system_clock::now();
  if (caller_) {
    event.caller = caller.file_name();
    event.caller += ':';
    event.caller += std::to_string(caller.line());
  }
  if (sink_) sink_->Write(event);
  switch (event.end) {
    case EventEnd::kReturn:
      return;
    case EventEnd::kExit:
      // Other threads go on logging: skip every exit handler and static destructor.
      if (sink_) sink_->Flush();
      std::_Exit(1);
    case EventEnd::kPanic:
      throw PanicError(std::move(event.message));
  }
}

std::optional<Event> defaultEventFactory(const EventLogger& logger, Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug:
    case Level::kInfo:
    case Level::kWarn:
    case Level::kError:
      return logger.NewEvent(level);
    case Level::kFatal: {
      Event event = logger.NewEvent(level);
      event.end = EventEnd::kExit;
      return event;
    }
    case Level::kPanic: {
      Event event = logger.NewEvent(level);
      event.end = EventEnd::kPanic;
      return event;
    }
  }
  return std::nullopt;
}

}  // namespace commons::log
