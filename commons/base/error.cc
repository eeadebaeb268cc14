#include "commons/base/error.h"
#include "commons/base/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>

namespace commons {

const ErrorKind& kinds::ForCode(Code code) {
  static const ErrorKind* const kGeneral[] = {
      nullptr,    &kCancelled,      &kUnknown,          &kInvalidArgument,   &kDeadlineExceeded,
      &kNotFound, &kAlreadyExists,  &kPermissionDenied, &kResourceExhausted, &kFailedPrecondition,
      &kAborted,  &kOutOfRange,     &kUnimplemented,    &kInternal,          &kUnavailable,
      &kDataLoss, &kUnauthenticated};
  const int n = static_cast<int>(code);
  if (n <= 0 || n >= static_cast<int>(std::size(kGeneral))) return kUnknown;
  return *kGeneral[n];
}

Error::Error(const ErrorKind& kind, std::string message)
    : rep_(std::make_shared<const Rep>(Rep{&kind, std::move(message), nullptr, {}, nullptr})) {}

Error::Error(const ErrorKind& kind, std::string message, std::optional<Error> cause,
             std::string detail)
    : rep_(std::make_shared<const Rep>(Rep{&kind, std::move(message), cause ? cause->rep_ : nullptr,
                                           std::move(detail), nullptr})) {}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(const ErrorKind& kind) const { return Find(kind).has_value(); }

std::optional<Error> Error::Find(const ErrorKind& kind) const {
  for (auto r = rep_; r; r = r->cause) {
    if (r->kind == &kind) return Error(r);
  }
  return std::nullopt;
}

Error Error::WithDetail(std::string detail) const {
  return Error(std::make_shared<const Rep>(
      Rep{rep_->kind, rep_->message, rep_->cause, std::move(detail), rep_->payload}));
}

Error Error::WithPayloadValue(std::shared_ptr<const std::any> payload) const {
  return Error(std::make_shared<const Rep>(
      Rep{rep_->kind, rep_->message, rep_->cause, rep_->detail, std::move(payload)}));
}

std::string Error::Verbose() const {
  std::string out = rep_->message;
  for (auto r = rep_; r; r = r->cause) {
    if (r->detail.empty()) continue;
    out += '\n';
    out += r->detail;
  }
  return out;
}

Error ErrorFromCurrentException() {
  try {
    throw;
  } catch (const PanicError& p) {
    return Error(kinds::kPanic, p.text());
  } catch (const std::exception& e) {
    return Error(kinds::kInternal, std::string("unexpected exception: ") + e.what());
  } catch (...) {
    return Error(kinds::kInternal, "unexpected exception of unknown type");
  }
}

void RethrowIfPanic(const Error& err) {
  if (&err.kind() == &kinds::kPanic) throw PanicError(err.message());
}

std::string CurrentStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Frame 0 is this function.
  return n > 1 ? FormatStackTrace(frames + 1, n - 1) : "(no stack trace)";
}

std::string FormatStackTrace(void* const* frames, int n) {
  if (n <= 0) return "(no stack trace)";
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "(no stack trace)";
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x1f) [0xaddr]": demangle the symbol when there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    if (!out.empty()) out += '\n';
    out += "\t";
    out += line;
  }
  std::free(symbols);
  return out;
}

}  // namespace commons
