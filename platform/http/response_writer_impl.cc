#include "platform/http/response_writer_impl.h"

#include <time.h>

#include <array>
#include <charconv>
#include <chrono>

#include "commons/base/format.h"
#include "commons/http/header/header.h"
#include "commons/utils/stringutil/stringutil.h"

namespace platform::http {

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return {};
  }
}

commons::Result<TakenConnection> ResponseWriter::TakeOver() {
  return commons::Unexpected(commons::Errorf(commons::kinds::kUnimplemented,
                                             "http: this reply has no connection to take over"));
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  return text.empty() ? std::to_string(status) : commons::Sprintf("%d %s", status, text);
}

namespace internal {
namespace {

const commons::ErrorKind kReplyError{"http reply", commons::Code::kFailedPrecondition};

bool ValidStatus(int status) { return status >= 200 && status <= 999; }

std::optional<int64_t> ParseLength(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || text.empty()) {
    return std::nullopt;
  }
  return n;
}

std::string Hex(size_t n) {
  char digits[2 * sizeof(size_t) + 1];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n, 16);
  return std::string(digits, end);
}

}  // namespace

std::string HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  gmtime_r(&now, &tm);
  return commons::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ConnWriter::ConnWriter(Wire& wire, ReplyContext reply) : wire_(wire), reply_(std::move(reply)) {}

void ConnWriter::SetStatus(int status) {
  std::lock_guard lock(mu_);
  if (!committed_ && ValidStatus(status)) status_ = status;
}

int ConnWriter::StatusCode() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool ConnWriter::HeaderCommitted() const {
  std::lock_guard lock(mu_);
  return committed_;
}

int64_t ConnWriter::BytesWritten() const {
  std::lock_guard lock(mu_);
  return bytes_written_;
}

commons::Status ConnWriter::UsableLocked() const {
  if (broken_) return commons::Unexpected(*broken_);
  if (finished_) {
    return commons::Unexpected(commons::Error(kReplyError, "http: write after the handler ended"));
  }
  if (done_)
    return commons::Unexpected(commons::Error(kReplyError, "http: reply already complete"));
  return {};
}

void ConnWriter::CommitLocked(bool whole, size_t whole_length) {
  commons::http::header::Header h = headers_;
  h.Del("Transfer-Encoding");
  const bool no_body_status = status_ == 204 || status_ == 304;
  close_ = !reply_.keep_alive ||
           commons::stringutil::EqualFoldAscii(h.Get("Connection"), "close") ||
           (reply_.must_close && reply_.must_close());
  std::optional<int64_t> declared = ParseLength(h.Get("Content-Length"));
  if (no_body_status) {
    // A 304 may tell the length of the representation it validates; a 204 has none.
    if (status_ == 204 || !declared) h.Del("Content-Length");
    mode_ = Mode::kNoBody;
  } else if (whole) {
    // A HEAD reply may announce the length a GET would get.
    if (!(reply_.head && declared)) h.Set("Content-Length", std::to_string(whole_length));
    mode_ = reply_.head ? Mode::kNoBody : Mode::kWhole;
  } else if (reply_.head) {
    mode_ = Mode::kNoBody;
  } else if (declared) {
    mode_ = Mode::kFixed;
    fixed_left_ = *declared;
  } else if (reply_.version >= 11) {
    h.Del("Content-Length");
    h.Set("Transfer-Encoding", "chunked");
    mode_ = Mode::kChunked;
  } else {
    h.Del("Content-Length");
    mode_ = Mode::kUntilClose;
    close_ = true;
  }
  if (close_) {
    h.Set("Connection", "close");
  } else if (reply_.version < 11) {
    h.Set("Connection", "keep-alive");
  }
  if (h.Get("Date").empty()) h.Set("Date", HttpDate());

  head_ = commons::Sprintf("HTTP/1.1 %03d %s\r\n", status_, StatusText(status_));
  if (StatusText(status_).empty())
    head_ = commons::Sprintf("HTTP/1.1 %03d status code %d\r\n", status_, status_);
  for (const auto& [name, values] : h) {
    if (!commons::http::header::IsToken(name)) continue;
    for (const auto& value : values) {
      head_ += name;
      head_ += ": ";
      for (char c : value) head_.push_back(c == '\r' || c == '\n' ? ' ' : c);
      head_ += "\r\n";
    }
  }
  head_ += "\r\n";
  committed_ = true;
}

commons::Status ConnWriter::SendLocked(std::span<const std::string_view> pieces) {
  if (broken_) return commons::Unexpected(*broken_);
  wire_touched_ = true;
  auto sent = wire_.Send(pieces);
  if (!sent) {
    broken_ = sent.error();
    close_ = true;
  }
  return sent;
}

commons::Status ConnWriter::SendPendingLocked(std::string_view extra, std::string_view trailer) {
  size_t body = buf_.size() + extra.size();
  std::string size_line;
  std::array<std::string_view, 6> pieces;
  size_t n = 0;
  if (!head_.empty()) pieces[n++] = head_;
  if (body > 0) {
    if (mode_ == Mode::kChunked) {
      size_line = Hex(body) + "\r\n";
      pieces[n++] = size_line;
    }
    if (!buf_.empty()) pieces[n++] = buf_;
    if (!extra.empty()) pieces[n++] = extra;
    if (mode_ == Mode::kChunked) pieces[n++] = "\r\n";
  }
  if (!trailer.empty()) pieces[n++] = trailer;
  if (n == 0) return {};
  auto sent = SendLocked(std::span<const std::string_view>(pieces.data(), n));
  head_.clear();
  buf_.clear();
  return sent;
}

commons::Status ConnWriter::Write(std::string_view body) {
  std::lock_guard lock(mu_);
  if (auto s = UsableLocked(); !s) return s;
  if (committed_) return WriteChunkLocked(body);
  if ((status_ == 204 || status_ == 304) && !body.empty()) {
    return commons::Unexpected(commons::Errorf(
        kReplyError, "http: request method or response status code does not allow body"));
  }
  CommitLocked(true, body.size());
  done_ = true;
  bytes_written_ += static_cast<int64_t>(body.size());
  return SendPendingLocked(mode_ == Mode::kWhole ? body : std::string_view());
}

commons::Status ConnWriter::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (auto s = UsableLocked(); !s) return s;
  if (committed_) return {};
  if (!ValidStatus(status)) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "http: invalid status code %d", status));
  }
  status_ = status;
  CommitLocked(false, 0);
  return {};
}

commons::Status ConnWriter::WriteChunk(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (auto s = UsableLocked(); !s) return s;
  return WriteChunkLocked(bytes);
}

commons::Status ConnWriter::WriteChunkLocked(std::string_view bytes) {
  if (!committed_) CommitLocked(false, 0);
  switch (mode_) {
    case Mode::kNoBody:
      if (bytes.empty() || reply_.head) return {};
      return commons::Unexpected(commons::Errorf(
          kReplyError, "http: request method or response status code does not allow body"));
    case Mode::kFixed:
      if (static_cast<int64_t>(bytes.size()) > fixed_left_) {
        return commons::Unexpected(
            commons::Errorf(kReplyError, "http: wrote more than the declared Content-Length"));
      }
      fixed_left_ -= static_cast<int64_t>(bytes.size());
      break;
    default:
      break;
  }
  if (bytes.empty()) return {};
  bytes_written_ += static_cast<int64_t>(bytes.size());
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    return {};
  }
  return SendPendingLocked(bytes);
}

commons::Status ConnWriter::Flush() {
  std::lock_guard lock(mu_);
  if (done_ && !finished_ && !broken_) return {};
  if (auto s = UsableLocked(); !s) return s;
  if (!committed_) CommitLocked(false, 0);
  return SendPendingLocked({});
}

commons::Result<TakenConnection> Wire::TakeOver() {
  return commons::Unexpected(commons::Errorf(commons::kinds::kUnimplemented,
                                             "http: this connection cannot be taken over"));
}

commons::Result<TakenConnection> ConnWriter::TakeOver() {
  std::lock_guard lock(mu_);
  if (auto s = UsableLocked(); !s) return commons::Unexpected(s.error());
  if (committed_ || wire_touched_) {
    return commons::Unexpected(
        commons::Error(kReplyError, "http: connection taken over after the reply began"));
  }
  auto taken = wire_.TakeOver();
  if (!taken) return taken;
  // Every later call, Finish and Fail included, now leaves the connection alone.
  broken_ = commons::Error(kReplyError, "http: connection taken over");
  return taken;
}

bool ConnWriter::Finish() {
  std::lock_guard lock(mu_);
  if (finished_) return !close_ && !broken_;
  finished_ = true;
  if (broken_) return false;
  if (!committed_) {
    CommitLocked(true, 0);
    done_ = true;
  }
  switch (mode_) {
    case Mode::kChunked:
      (void)SendPendingLocked({}, "0\r\n\r\n");
      break;
    case Mode::kFixed:
      if (fixed_left_ > 0) close_ = true;
      (void)SendPendingLocked({});
      break;
    default:
      (void)SendPendingLocked({});
      break;
  }
  return !close_ && !broken_;
}

bool ConnWriter::Fail() {
  std::lock_guard lock(mu_);
  if (finished_) return !close_ && !broken_;
  finished_ = true;
  if (broken_) return false;
  if (wire_touched_) {
    // Part of the reply is out: cutting it off is the only way to tell the client.
    close_ = true;
    return false;
  }
  static constexpr std::string_view kBody = "Internal Server Error\n";
  headers_ = {};
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  headers_.Set("X-Content-Type-Options", "nosniff");
  status_ = 500;
  buf_.clear();
  CommitLocked(true, kBody.size());
  done_ = true;
  (void)SendPendingLocked(mode_ == Mode::kWhole ? kBody : std::string_view());
  return !close_ && !broken_;
}

}  // namespace internal
}  // namespace platform::http
