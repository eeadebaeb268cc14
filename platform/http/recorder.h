// A ResponseWriter that keeps the reply in memory, for tests that call handlers directly.
// It follows the server's rules for what may be written when, without the wire format.
// Thread safety: as ResponseWriter; the accessors below may be read once writers are done.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/http/response_writer.h"

namespace platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  commons::http::header::Header& Headers() override { return headers_; }
  void SetStatus(int status) override;
  commons::Status Write(std::string_view body) override;
  commons::Status WriteHeader(int status) override;
  commons::Status WriteChunk(std::string_view bytes) override;
  commons::Status Flush() override;
  int StatusCode() const override;
  bool HeaderCommitted() const override;
  int64_t BytesWritten() const override;

  // What the client would have received.
  std::string Body() const;
  // The headers as committed (the handler's, at the first write).
  commons::http::header::Header SentHeaders() const;
  // True once a whole-body Write ended the reply.
  bool Whole() const;
  int Flushes() const;

 private:
  commons::http::header::Header headers_;
  mutable std::mutex mu_;
  commons::http::header::Header sent_headers_;
  int status_ = 200;
  bool committed_ = false;
  bool whole_ = false;
  int flushes_ = 0;
  std::string body_;
};

}  // namespace platform::http
