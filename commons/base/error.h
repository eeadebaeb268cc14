// Errors are values. An Error has a kind, the text that was formatted for it, an optional cause,
// an optional detail (a stack trace, say) that only "%+v" prints and an optional payload: a typed
// value that callers read back through the cause chain (the record of an error reply, say). Errors
// are immutable and cheap to copy: copies share one representation, so they may be passed between
// threads freely.
//
// Kinds are compared by identity. The general kinds map one to one onto gRPC status codes; a
// component declares kinds of its own as `inline const ErrorKind kMyKind{"name", Code::kX};`.
//
// Result<T> is a value or an Error; Status is the same for operations without a value:
//   Result<int> Parse(std::string_view s);
//   Status Save();  // return {} on success, Unexpected(err) on failure
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace commons {

// The gRPC status codes, in their wire numbering.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct ErrorKind {
  std::string_view name;
  Code code;

  constexpr ErrorKind(std::string_view n, Code c) : name(n), code(c) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
};

namespace kinds {
// One kind per gRPC code (OK has none: an error is never OK).
inline const ErrorKind kCancelled{"cancelled", Code::kCancelled};
inline const ErrorKind kUnknown{"unknown", Code::kUnknown};
inline const ErrorKind kInvalidArgument{"invalid argument", Code::kInvalidArgument};
inline const ErrorKind kDeadlineExceeded{"deadline exceeded", Code::kDeadlineExceeded};
inline const ErrorKind kNotFound{"not found", Code::kNotFound};
inline const ErrorKind kAlreadyExists{"already exists", Code::kAlreadyExists};
inline const ErrorKind kPermissionDenied{"permission denied", Code::kPermissionDenied};
inline const ErrorKind kResourceExhausted{"resource exhausted", Code::kResourceExhausted};
inline const ErrorKind kFailedPrecondition{"failed precondition", Code::kFailedPrecondition};
inline const ErrorKind kAborted{"aborted", Code::kAborted};
inline const ErrorKind kOutOfRange{"out of range", Code::kOutOfRange};
inline const ErrorKind kUnimplemented{"unimplemented", Code::kUnimplemented};
inline const ErrorKind kInternal{"internal", Code::kInternal};
inline const ErrorKind kUnavailable{"unavailable", Code::kUnavailable};
inline const ErrorKind kDataLoss{"data loss", Code::kDataLoss};
inline const ErrorKind kUnauthenticated{"unauthenticated", Code::kUnauthenticated};

// A panic caught at a task's edge; the waiter may raise it again with RethrowIfPanic.
inline const ErrorKind kPanic{"panic", Code::kInternal};
// A send on, or a receive from, a closed and drained channel.
inline const ErrorKind kChannelClosed{"channel closed", Code::kFailedPrecondition};

// The general kind of a code; kUnknown for OK and for numbers that are no code.
const ErrorKind& ForCode(Code code);
}  // namespace kinds

class Error {
 public:
  Error(const ErrorKind& kind, std::string message);
  Error(const ErrorKind& kind, std::string message, std::optional<Error> cause,
        std::string detail = {});

  const ErrorKind& kind() const { return *rep_->kind; }
  Code code() const { return rep_->kind->code; }
  const std::string& message() const { return rep_->message; }
  const std::string& detail() const { return rep_->detail; }
  // The error this one wraps, if any.
  std::optional<Error> cause() const;

  // True when this error or one of its causes has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first error along the cause chain (this one included) that has the kind.
  std::optional<Error> Find(const ErrorKind& kind) const;

  // A copy of this error with a detail attached (replacing any it had).
  Error WithDetail(std::string detail) const;

  // A copy of this error that carries `value` (replacing any payload it had).
  template <class T>
  Error WithPayload(T value) const {
    return WithPayloadValue(std::make_shared<const std::any>(std::move(value)));
  }
  // The payload of type T of this error or of the first error along its cause chain that has
  // one; null when none has. The pointer lives as long as any copy of the error.
  template <class T>
  const T* FindPayload() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->payload == nullptr) continue;
      if (const T* v = std::any_cast<T>(r->payload.get())) return v;
    }
    return nullptr;
  }

  // The text and, after a line break each, the details along the cause chain ("%+v").
  std::string Verbose() const;

 private:
  struct Rep {
    const ErrorKind* kind;
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::string detail;
    std::shared_ptr<const std::any> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  Error WithPayloadValue(std::shared_ptr<const std::any> payload) const;

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Unexpected(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The error of a failed status or result, for code that only logs it.
template <class T>
std::string ErrorText(const tl::expected<T, Error>& r) {
  return r ? std::string() : r.error().message();
}

// What a panic raises: its text is the message, a line break and the stack trace.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Turns whatever escaped a task into an error: a PanicError keeps the panic kind, anything else
// becomes an internal error. Call only from inside a catch block.
Error ErrorFromCurrentException();

// Raises a caught panic again where the process is meant to end on it.
void RethrowIfPanic(const Error& err);

// The current thread's stack as text, one frame a line.
std::string CurrentStackTrace();

}  // namespace commons
