// The server's ResponseWriter: frames the reply of one request onto its connection. Kept apart
// from the socket code so that the framing is testable over a plain byte sink.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace platform::http::internal {

// Where the bytes of a reply go.
class Wire {
 public:
  virtual ~Wire() = default;
  // Writes every piece, in order, or fails; blocks while the client does not read.
  virtual commons::Status Send(std::span<const std::string_view> pieces) = 0;
  // Gives the connection away (ResponseWriter::TakeOver); refused unless overridden.
  virtual commons::Result<TakenConnection> TakeOver();
};

// What the writer must know of the request it answers.
struct ReplyContext {
  bool head = false;
  int version = 11;
  // The client allows another request on the connection.
  bool keep_alive = true;
  // Asked once, when the header is committed: true when the connection has to close after this
  // reply (the server is shutting down, or too much of the request body is left unread). May be
  // called on whichever thread commits the header.
  std::function<bool()> must_close = nullptr;
};

class ConnWriter final : public ResponseWriter {
 public:
  // Bytes collected before a write goes out unasked.
  static constexpr size_t kBufferSize = 16 * 1024;

  ConnWriter(Wire& wire, ReplyContext reply);

  commons::http::header::Header& Headers() override { return headers_; }
  void SetStatus(int status) override;
  commons::Status Write(std::string_view body) override;
  commons::Status WriteHeader(int status) override;
  commons::Status WriteChunk(std::string_view bytes) override;
  commons::Status Flush() override;
  int StatusCode() const override;
  bool HeaderCommitted() const override;
  int64_t BytesWritten() const override;
  commons::Result<TakenConnection> TakeOver() override;

  // Ends the reply once the handler has returned: sends what is buffered and the end of the body.
  // True when the connection may carry another request.
  bool Finish();
  // Ends the reply of a handler that failed: a 500 when nothing has reached the client yet,
  // otherwise the reply is cut off (the connection must close). True as for Finish.
  bool Fail();

 private:
  enum class Mode { kWhole, kChunked, kFixed, kUntilClose, kNoBody };

  commons::Status UsableLocked() const;
  void CommitLocked(bool whole, size_t whole_length);
  commons::Status WriteChunkLocked(std::string_view bytes);
  // Sends the uncommitted header bytes, the buffer and `extra` (framed as one chunk when chunked).
  commons::Status SendPendingLocked(std::string_view extra, std::string_view trailer = {});
  commons::Status SendLocked(std::span<const std::string_view> pieces);

  Wire& wire_;
  const ReplyContext reply_;

  mutable std::mutex mu_;
  commons::http::header::Header headers_;
  int status_ = 200;
  bool committed_ = false;
  bool wire_touched_ = false;  // some byte of the reply may have reached the client
  bool done_ = false;          // a whole-body reply went out
  bool finished_ = false;      // the handler returned
  bool close_ = false;
  Mode mode_ = Mode::kWhole;
  int64_t fixed_left_ = 0;
  int64_t bytes_written_ = 0;
  std::string head_;  // status line and headers not sent yet
  std::string buf_;   // body bytes not sent yet
  std::optional<commons::Error> broken_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" of the current time.
std::string HttpDate();

}  // namespace platform::http::internal
