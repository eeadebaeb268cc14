#include "commons/log/line_writer.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/fd_io.h"

namespace commons::log {

namespace {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// ---- Line buffers -------------------------------------------------------------------------

// `consoleBufPool`: each thread keeps one buffer at hand and the rest wait in a shared list,
// so a steady stream of lines allocates nothing.
class bufferPool {
 public:
  static constexpr size_t kInitialCapacity = 100;
  // A buffer grown by one huge line is dropped instead of being kept for every later line.
  static constexpr size_t kMaxKeptCapacity = 64 * 1024;
  static constexpr size_t kMaxShared = 64;

  std::string Get() {
    if (!local_gone_ && local_.has) {
      local_.has = false;
      return std::move(local_.buf);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::string buf = std::move(free_.back());
        free_.pop_back();
        return buf;
      }
    }
    std::string buf;
    buf.reserve(kInitialCapacity);
    return buf;
  }

  void Put(std::string buf) {
    if (buf.capacity() > kMaxKeptCapacity) return;
    buf.clear();
    if (!local_gone_ && !local_.has) {
      local_.buf = std::move(buf);
      local_.has = true;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kMaxShared) free_.push_back(std::move(buf));
  }

 private:
  struct Local {
    ~Local() { local_gone_ = true; }
    std::string buf;
    bool has = false;
  };
  static thread_local Local local_;
  // Set once the thread's Local is destroyed: a line logged later on that thread (from a static
  // destructor, say) goes through the shared list only.
  static thread_local bool local_gone_;

  std::mutex mu_;
  std::vector<std::string> free_;
};

thread_local bufferPool::Local bufferPool::local_;
thread_local bool bufferPool::local_gone_ = false;

// Never destroyed: detached tasks may still log while the process ends.
bufferPool& consoleBufPool() {
  static auto* pool = new bufferPool();
  return *pool;
}

// ---- Text helpers -------------------------------------------------------------------------

// Bytes of the character at s[i]; a byte that starts no valid UTF-8 character counts as one
// character of its own.
size_t CharLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  utf8proc_int32_t cp;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// `text` cut after `precision` characters (none when negative), then filled with spaces on the
// right to `width` characters: printf's "%-W.Pv".
void AppendPadded(std::string& out, std::string_view text, size_t width, int precision) {
  size_t chars = 0;
  size_t end = 0;
  while (end < text.size() && (precision < 0 || chars < static_cast<size_t>(precision))) {
    end += CharLen(text, end);
    ++chars;
  }
  out.append(text.substr(0, end));
  if (chars < width) out.append(width - chars, ' ');
}

void AppendBracketed(std::string& out, std::string_view text) {
  out.push_back('[');
  out.append(text);
  out.push_back(']');
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void AppendColorized(std::string& out, std::string_view text, std::string_view color,
                     std::string_view level, bool disabled) {
  if (level == "info") {
    color = "34m";
  } else if (level == "warn") {
    color = "31m";
  } else if (level == "error" || level == "panic") {
    color = "31;1m";
  }
  if (color.empty() || disabled) {
    out.append(text);
    return;
  }
  out.append("\x1b[");
  out.append(color);
  out.append(text);
  out.append("\x1b[0m");
}

// The level label "[%-5.5v]", upper case, without allocating.
std::string_view LevelLabel(std::string_view level, std::array<char, 16>& buf) {
  size_t n = 0;
  buf[n++] = '[';
  for (size_t i = 0; i < level.size() && i < 5; ++i) buf[n++] = UpperAscii(level[i]);
  while (n < 6) buf[n++] = ' ';
  buf[n++] = ']';
  return {buf.data(), n};
}

// ---- Time ---------------------------------------------------------------------------------

void AppendDigits(std::string& out, int value, int digits) {
  char buf[8];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(digits));
}

void AppendUtc(std::string& out, Millis t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    AppendDigits(out, y, 4);
  } else {
    out.append(Sprintf("%04d", y));
  }
  out.push_back('-');
  AppendDigits(out, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<int>(hms.hours().count()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<int>(hms.minutes().count()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<int>(hms.seconds().count()), 2);
  out.push_back('.');
  AppendDigits(out, static_cast<int>(hms.subseconds().count()), 3);
  out.push_back('Z');
}

// Reads `n` decimal digits at s[*pos].
bool ReadDigits(std::string_view s, size_t* pos, size_t n, int* value) {
  if (s.size() - *pos < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *value = v;
  return true;
}

bool ReadChar(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

// RFC 3339 with any number of fractional digits, cut to milliseconds.
std::optional<Millis> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!ReadDigits(s, &pos, 4, &y) || !ReadChar(s, &pos, '-') || !ReadDigits(s, &pos, 2, &mo) ||
      !ReadChar(s, &pos, '-') || !ReadDigits(s, &pos, 2, &d) || !ReadChar(s, &pos, 'T') ||
      !ReadDigits(s, &pos, 2, &h) || !ReadChar(s, &pos, ':') || !ReadDigits(s, &pos, 2, &mi) ||
      !ReadChar(s, &pos, ':') || !ReadDigits(s, &pos, 2, &sec)) {
    return std::nullopt;
  }
  int ms = 0;
  if (ReadChar(s, &pos, '.')) {
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) ms = ms * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 3; ++i) ms *= 10;
  }
  int offset_minutes = 0;
  if (ReadChar(s, &pos, 'Z')) {
    // UTC
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(s, &pos, 2, &oh) || !ReadChar(s, &pos, ':') || !ReadDigits(s, &pos, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return Millis{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms} -
         minutes{offset_minutes};
}

Millis ZeroTime() {
  using namespace std::chrono;
  return Millis{sys_days{year{1} / January / 1}};
}

// ---- Field values -------------------------------------------------------------------------

using NumberBuffer = std::array<char, 40>;

// A number as JSON writes it: integers in decimal; floats in their shortest form, with an
// exponent below 1e-6 and from 1e21 on. JSON has no NaN or infinities: they are texts.
std::string_view DoubleText(double d, NumberBuffer& buf) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char* const begin = buf.data();
  auto [end, ec] =
      std::to_chars(begin, begin + buf.size(), d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  // "1e-07" -> "1e-7"
  if (exponent && end - begin >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

// The text a formatter receives for a field value.
std::string_view ValueText(const FieldValue& value, NumberBuffer& buf) {
  switch (value.index()) {
    case 0:
      return std::get<std::string>(value);
    case 1: {
      auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::get<int64_t>(value));
      (void)ec;
      return {buf.data(), static_cast<size_t>(end - buf.data())};
    }
    case 2:
      // The JSON text of a boolean.
      return std::get<bool>(value) ? "true" : "false";
    default:
      return DoubleText(std::get<double>(value), buf);
  }
}

PartValue FieldPart(const Event& event, std::string_view name, NumberBuffer& buf) {
  const FieldValue* value = event.Find(name);
  return value ? PartValue::Text(ValueText(*value, buf)) : PartValue{};
}

// The event's value of a field named in PartsOrder.
PartValue PartOf(const Event& event, std::string_view name, NumberBuffer& buf) {
  if (name == "level") return PartValue::Text(LevelName(event.level));
  if (name == "time") {
    if (event.time) return PartValue::Instant(*event.time);
  } else if (name == "message") {
    if (!event.message.empty()) return PartValue::Text(event.message);
  } else if (name == "caller") {
    if (!event.caller.empty()) return PartValue::Text(event.caller);
  }
  return FieldPart(event, name, buf);
}

// ---- Escapes ------------------------------------------------------------------------------

bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool HasControl(std::string_view text) {
  // Branch-free over the whole text: most lines hold no control character at all.
  bool found = false;
  for (const char c : text) found |= IsControl(c);
  return found;
}

// The value itself, or, when its text holds a control character, its escaped copy in `scratch`.
PartValue Escaped(const PartValue& value, std::string& scratch) {
  if (!HasControl(value.text)) return value;
  scratch.clear();
  AppendEscaped(scratch, value.text);
  PartValue escaped = value;
  escaped.text = scratch;
  return escaped;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

void Apply(Formatter f, const PartValue& value, std::string& out) {
  if (f) f(value, out);
}

// ---- Outputs ------------------------------------------------------------------------------

class fdOutput final : public LineOutput {
 public:
  explicit fdOutput(int fd) : fd_(fd), name_(std::to_string(fd)) {}

  Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    return io::WriteAll(fd_, bytes, name_);
  }

 private:
  const int fd_;
  const std::string name_;  // the descriptor's number, for errors
  std::mutex mu_;
};

class multiOutput final : public LineOutput {
 public:
  explicit multiOutput(std::vector<LineOutputPtr> outputs) : outputs_(std::move(outputs)) {}

  Status Write(std::string_view bytes) override {
    for (const LineOutputPtr& out : outputs_) {
      if (Status s = out->Write(bytes); !s) return s;
    }
    return {};
  }

 private:
  const std::vector<LineOutputPtr> outputs_;
};

class teeSink final : public EventSink {
 public:
  explicit teeSink(std::vector<std::shared_ptr<EventSink>> sinks) : sinks_(std::move(sinks)) {}

  void Write(const Event& event) override {
    for (const auto& sink : sinks_) sink->Write(event);
  }
  void Flush() override {
    for (const auto& sink : sinks_) sink->Flush();
  }

 private:
  const std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace

// ---- Formatters ---------------------------------------------------------------------------

void timestampFormatting(const PartValue& value, std::string& out) {
  if (value.time) {
    AppendUtc(out, std::chrono::floor<std::chrono::milliseconds>(*value.time));
    return;
  }
  std::optional<Millis> t = value.present ? ParseRfc3339(value.text) : std::nullopt;
  AppendUtc(out, t ? *t : ZeroTime());
}

void callerFormatting(const PartValue& value, std::string& out) {
  std::string_view text = value.text;
  if (const size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    text.remove_prefix(slash + 1);
  }
  out.push_back('[');
  AppendPadded(out, text, 30, 30);
  out.push_back(']');
}

void productNameFormatting(const PartValue& value, std::string& out) {
  AppendBracketed(out, value.text);
}

void productNameFormattingColorized(const PartValue& value, std::string_view color,
                                    std::string& out) {
  std::array<char, 64> small;
  if (value.text.size() + 2 <= small.size()) {
    small[0] = '[';
    std::memcpy(small.data() + 1, value.text.data(), value.text.size());
    small[value.text.size() + 1] = ']';
    AppendColorized(out, {small.data(), value.text.size() + 2}, color, {}, false);
    return;
  }
  std::string text;
  AppendBracketed(text, value.text);
  AppendColorized(out, text, color, {}, false);
}

void levelFormatting(const PartValue& value, std::string& out) {
  std::array<char, 16> buf;
  out.append(LevelLabel(value.text, buf));
}

void levelFormattingColorized(const PartValue& value, std::string& out) {
  const std::string_view level = value.text == "panic" ? std::string_view("error") : value.text;
  std::array<char, 16> buf;
  AppendColorized(out, LevelLabel(level, buf), {}, level, false);
}

void fieldNameFormatting(const PartValue& value, std::string& out) {
  if (value.text == "application" || value.text == "logger") return;
  AppendBracketed(out, value.text);
}

void valueFormatting(const PartValue& value, std::string& out) { AppendBracketed(out, value.text); }

void traceIdFormatting(const PartValue& value, std::string& out) {
  out.push_back('[');
  AppendPadded(out, value.text, 16, -1);
  out.push_back(']');
}

void threadFormatting(const PartValue& value, std::string& out) {
  out.push_back('[');
  AppendPadded(out, value.text, 20, 20);
  out.push_back(']');
}

void messageFormatting(const PartValue& value, std::string& out) {
  const std::string_view text = value.text;
  if (text.empty()) return;
  out.append("- ");
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) {
    out.push_back(UpperAscii(text[0]));
    out.append(text.substr(1));
    return;
  }
  utf8proc_int32_t cp;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) {
    out.append(text);  // not UTF-8: left as it is
    return;
  }
  utf8proc_uint8_t upper[4];
  const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), upper);
  out.append(reinterpret_cast<const char*>(upper), static_cast<size_t>(m));
  out.append(text.substr(static_cast<size_t>(n)));
}

void simpleMessageFormatting(const PartValue& value, std::string& out) { out.append(value.text); }

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char& c : text) {
    if (!IsControl(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.append("\\x");
      crypto::primitives::AppendHex(out, {&c, 1});
    }
  }
}

std::string colorize(std::string_view text, std::string_view color, std::string_view level,
                     bool disabled) {
  std::string out;
  AppendColorized(out, text, color, level, disabled);
  return out;
}

// ---- formattedLogWriter -------------------------------------------------------------------

void formattedLogWriter::Write(const Event& event) {
  bufferPool& pool = consoleBufPool();
  std::string line = pool.Get();
  AppendLine(event, line);
  // A failed write loses the line; there is nowhere to report it.
  if (Out) (void)Out->Write(line);
  pool.Put(std::move(line));
}

void formattedLogWriter::AppendLine(const Event& event, std::string& line) const {
  NumberBuffer number;
  // Escaped copies of texts that need one; empty, so free, for ordinary lines.
  std::string scratch;
  for (size_t i = 0; i < PartsOrder.size(); ++i) {
    const std::string& name = PartsOrder[i];
    const PartValue value = Escaped(PartOf(event, name, number), scratch);
    const size_t before = line.size();
    if (name == "level") {
      (Color ? levelFormattingColorized : levelFormatting)(value, line);
    } else if (name == "application") {
      if (Color) {
        productNameFormattingColorized(value, productNameColor, line);
      } else {
        productNameFormatting(value, line);
      }
    } else if (name == "time") {
      Apply(FormatTimestamp, value, line);
    } else if (name == "message") {
      Apply(FormatMessage, value, line);
    } else if (name == "traceId") {
      Apply(FormatTraceID, value, line);
    } else if (name == "threadid") {
      Apply(FormatThreadName, value, line);
    } else if (name == "caller") {
      Apply(FormatCaller, value, line);
    } else {
      Apply(FormatFieldValue, value, line);
    }
    if (line.size() != before && i + 1 != PartsOrder.size()) line.push_back(' ');
  }

  if (!NoFields) {
    // The remaining fields, a later field overriding an earlier one of the same name.
    constexpr size_t kInline = 32;
    std::array<const Field*, kInline> inline_fields;
    std::vector<const Field*> more;
    size_t count = 0;
    event.ForEachField([&](const Field& field) {
      if (Contains(PartsOrder, field.name)) return;
      if (count < kInline) {
        inline_fields[count] = &field;
      } else {
        if (more.empty()) more.assign(inline_fields.begin(), inline_fields.end());
        more.push_back(&field);
      }
      ++count;
    });
    const Field** all = count <= kInline ? inline_fields.data() : more.data();
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      bool overridden = false;
      for (size_t j = i + 1; j < count && !overridden; ++j) {
        overridden = all[j]->name == all[i]->name;
      }
      if (!overridden) all[kept++] = all[i];
    }
    std::sort(all, all + kept, [](const Field* a, const Field* b) {
      const bool a_error = a->name == "error";
      const bool b_error = b->name == "error";
      if (a_error != b_error) return a_error;
      return a->name < b->name;
    });
    if (kept > 0) line.push_back(' ');
    for (size_t i = 0; i < kept; ++i) {
      if (i > 0) line.push_back(' ');
      const bool is_error = all[i]->name == "error";
      Apply(is_error ? FormatErrFieldName : FormatFieldName,
            Escaped(PartValue::Text(all[i]->name), scratch), line);
      Apply(is_error ? FormatErrFieldValue : FormatFieldValue,
            Escaped(PartValue::Text(ValueText(all[i]->value, number)), scratch), line);
    }
  }
  line.push_back('\n');
}

formattedLogWriterPtr NewFullLayoutWriter(LineOutputPtr out, bool color,
                                          std::string productNameColor) {
  auto w = std::make_shared<formattedLogWriter>();
  w->Out = std::move(out);
  w->Color = color;
  w->NoFields = false;
  w->PartsOrder = {"time", "application", "level", "traceId", "caller", "threadid", "message"};
  w->FormatTimestamp = timestampFormatting;
  w->FormatTraceID = traceIdFormatting;
  w->FormatLevel = levelFormatting;
  w->FormatCaller = callerFormatting;
  w->FormatThreadName = threadFormatting;
  w->FormatMessage = messageFormatting;
  w->FormatFieldName = fieldNameFormatting;
  w->FormatFieldValue = valueFormatting;
  w->FormatErrFieldName = fieldNameFormatting;
  w->FormatErrFieldValue = valueFormatting;
  w->productNameColor = std::move(productNameColor);
  return w;
}

formattedLogWriterPtr NewMessageOnlyWriter(LineOutputPtr out) {
  auto w = std::make_shared<formattedLogWriter>();
  w->Out = std::move(out);
  w->NoFields = true;
  w->PartsOrder = {"message"};
  w->FormatMessage = simpleMessageFormatting;
  return w;
}

LineOutputPtr NewFdOutput(int fd) { return std::make_shared<fdOutput>(fd); }

LineOutputPtr StdoutOutput() {
  static const auto* out = new LineOutputPtr(NewFdOutput(STDOUT_FILENO));
  return *out;
}

LineOutputPtr NewMultiOutput(std::vector<LineOutputPtr> outputs) {
  return std::make_shared<multiOutput>(std::move(outputs));
}

std::shared_ptr<EventSink> NewTeeSink(std::vector<std::shared_ptr<EventSink>> sinks) {
  return std::make_shared<teeSink>(std::move(sinks));
}

}  // namespace commons::log
