// The text lines of the log files and of the console copy: `formattedLogWriter` turns one event
// into one line and writes it to its output in a single write.
//
// Two layouts are built here. The full layout (service and root logs):
//   2021-06-06T13:18:27.123Z [peer ] [INFO ] [                ] [main.cc:12                    ]
//   [main                ] - Started [logger-name]
// (one line: time, service name, level, trace id, caller, thread, message, remaining fields),
// plain for the file and coloured for standard output. The message-only layout (request,
// metrics, traffic and plain logs): the message and a line break.
//
// Every text of an event (the message, field names and values) is written with its control
// characters escaped, once: \n, \r, and \xNN for the other bytes below 0x20 and DEL. One event is
// therefore always one line, and a text from outside (a request path, a MIME type) cannot start a
// forged record; a panic's stack trace stays on its line with \n between the frames. Other bytes,
// backslashes and UTF-8 included, are written as they are.
//
// Threads: a formattedLogWriter never changes once built, and Write may be called from any
// number of threads at once. Each line goes to `Out` in one call; outputs serialise their own
// writes. Line buffers come from one process-wide pool, so a line allocates nothing once the
// pool is warm.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/log/event.h"

namespace commons::log {

// Where finished lines go: a log file, standard output, or several of them in turn.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes the bytes with one call; an error when not all of them were written. Called from
  // any thread.
  virtual Status Write(std::string_view bytes) = 0;
};
using LineOutputPtr = std::shared_ptr<LineOutput>;

// Writes to a file descriptor it does not own, one whole line at a time under a lock (a write
// cut short by the system is continued before the next line starts).
LineOutputPtr NewFdOutput(int fd);
// The process's standard output, shared by every writer that copies lines there.
LineOutputPtr StdoutOutput();
// Writes to each output in order; the first failure skips the rest for that line and is
// returned.
LineOutputPtr NewMultiOutput(std::vector<LineOutputPtr> outputs);

// One field's value as a formatter receives it: absent (the event lacks the field), a text (a
// number as its literal text, any other non-text value as its JSON text), or the instant of the
// event's "time".
struct PartValue {
  bool present = false;
  std::string_view text;
  std::optional<std::chrono::system_clock::time_point> time;

  static PartValue Text(std::string_view t) { return PartValue{true, t, std::nullopt}; }
  static PartValue Instant(std::chrono::system_clock::time_point t) {
    return PartValue{true, {}, t};
  }
};

// Appends the formatted value to `out`; appending nothing means that the part is not printed.
using Formatter = void (*)(const PartValue& value, std::string& out);

// The formatters of the two layouts. Widths count characters, not bytes.
// "time": the instant (or an RFC 3339 text) in UTC as 2006-01-02T15:04:05.000Z, the fraction
// cut to milliseconds; anything unreadable prints the zero time 0001-01-01T00:00:00.000Z.
void timestampFormatting(const PartValue& value, std::string& out);
// The last path element of "path:line" as "[%-30.30v]".
void callerFormatting(const PartValue& value, std::string& out);
// "[%s]".
void productNameFormatting(const PartValue& value, std::string& out);
// "[%-5.5v]" upper-cased: "[INFO ]".
void levelFormatting(const PartValue& value, std::string& out);
// As levelFormatting, with "panic" shown as "[ERROR]", coloured by level.
void levelFormattingColorized(const PartValue& value, std::string& out);
// "[%s]"; nothing for the names "application" and "logger".
void fieldNameFormatting(const PartValue& value, std::string& out);
// "[%s]".
void valueFormatting(const PartValue& value, std::string& out);
// "[%-16s]": filled to 16 characters, never cut; 16 spaces when absent.
void traceIdFormatting(const PartValue& value, std::string& out);
// "[%-20.20v]".
void threadFormatting(const PartValue& value, std::string& out);
// "- " and the text with its first character upper-cased; nothing for an empty text.
void messageFormatting(const PartValue& value, std::string& out);
// The text unchanged.
void simpleMessageFormatting(const PartValue& value, std::string& out);
// productNameFormatting wrapped in `color` (no colour when it is empty).
void productNameFormattingColorized(const PartValue& value, std::string_view color,
                                    std::string& out);

// The text wrapped in ESC "[" color ... ESC "[0m". The level decides the colour where it has one
// (info "34m", warn "31m", error and panic "31;1m"); otherwise `color` does. Unchanged when the
// colour is empty or `disabled` is set.
std::string colorize(std::string_view text, std::string_view color, std::string_view level,
                     bool disabled);

// Appends `text` with its control characters escaped as the writer escapes every text of a line:
// \n, \r, and \xNN (lower-case hex) for the other bytes below 0x20 and DEL. For line formats of
// other components, so that their lines cannot be forged either.
void AppendEscaped(std::string& out, std::string_view text);

// The service name colour of the implementations in this system: bold blue.
inline constexpr std::string_view kDefaultServiceNameColor = "34;1m";

class formattedLogWriter final : public EventSink {
 public:
  LineOutputPtr Out;
  bool Color = false;
  // Only the fields named in PartsOrder are printed.
  bool NoFields = false;
  std::vector<std::string> PartsOrder;
  Formatter FormatTimestamp = nullptr;
  Formatter FormatTraceID = nullptr;
  Formatter FormatLevel = nullptr;  // kept for completeness: "level" always uses levelFormatting
  Formatter FormatCaller = nullptr;
  Formatter FormatThreadName = nullptr;
  Formatter FormatMessage = nullptr;
  Formatter FormatFieldName = nullptr;
  Formatter FormatFieldValue = nullptr;
  Formatter FormatErrFieldName = nullptr;
  Formatter FormatErrFieldValue = nullptr;
  std::string productNameColor;

  // Writes the event's line to Out. A failed write is not reported: the line is lost.
  void Write(const Event& event) override;
  // Appends the event's line, line break included, to `line`.
  void AppendLine(const Event& event, std::string& line) const;
};

using formattedLogWriterPtr = std::shared_ptr<formattedLogWriter>;

// The full layout over `out`, coloured when `color` is set (the service name in
// `productNameColor`).
formattedLogWriterPtr NewFullLayoutWriter(LineOutputPtr out, bool color,
                                          std::string productNameColor);
// The message-only layout over `out`.
formattedLogWriterPtr NewMessageOnlyWriter(LineOutputPtr out);

// Hands every event to each sink in order.
std::shared_ptr<EventSink> NewTeeSink(std::vector<std::shared_ptr<EventSink>> sinks);

}  // namespace commons::log
