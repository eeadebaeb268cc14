#include "platform/http/recorder.h"

#include "commons/base/format.h"

namespace platform::http {
namespace {

const commons::ErrorKind kRecorderError{"http reply", commons::Code::kFailedPrecondition};

}  // namespace

void ResponseRecorder::SetStatus(int status) {
  std::lock_guard lock(mu_);
  if (!committed_ && status >= 200 && status <= 999) status_ = status;
}

commons::Status ResponseRecorder::Write(std::string_view body) {
  std::lock_guard lock(mu_);
  if (whole_)
    return commons::Unexpected(commons::Error(kRecorderError, "http: reply already complete"));
  if (!committed_) {
    sent_headers_ = headers_;
    committed_ = true;
    whole_ = true;
  }
  body_.append(body);
  return {};
}

commons::Status ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (whole_)
    return commons::Unexpected(commons::Error(kRecorderError, "http: reply already complete"));
  if (committed_) return {};
  if (status < 200 || status > 999) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "http: invalid status code %d", status));
  }
  status_ = status;
  sent_headers_ = headers_;
  committed_ = true;
  return {};
}

commons::Status ResponseRecorder::WriteChunk(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (whole_)
    return commons::Unexpected(commons::Error(kRecorderError, "http: reply already complete"));
  if (!committed_) {
    sent_headers_ = headers_;
    committed_ = true;
  }
  body_.append(bytes);
  return {};
}

commons::Status ResponseRecorder::Flush() {
  std::lock_guard lock(mu_);
  if (!committed_) {
    sent_headers_ = headers_;
    committed_ = true;
  }
  ++flushes_;
  return {};
}

int ResponseRecorder::StatusCode() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool ResponseRecorder::HeaderCommitted() const {
  std::lock_guard lock(mu_);
  return committed_;
}

int64_t ResponseRecorder::BytesWritten() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(body_.size());
}

std::string ResponseRecorder::Body() const {
  std::lock_guard lock(mu_);
  return body_;
}

commons::http::header::Header ResponseRecorder::SentHeaders() const {
  std::lock_guard lock(mu_);
  return committed_ ? sent_headers_ : headers_;
}

bool ResponseRecorder::Whole() const {
  std::lock_guard lock(mu_);
  return whole_;
}

int ResponseRecorder::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

}  // namespace platform::http
