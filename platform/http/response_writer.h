// The reply side of one request.
//
// A handler either sends a whole body at once:
//   w.Headers().Set("Content-Type", "application/json");
//   w.SetStatus(401);
//   w.Write(body);                 // status, headers, Content-Length and body; the reply is done
// or streams it:
//   w.WriteHeader(200);            // commits status and headers; the body is chunked
//   w.WriteChunk(bytes); w.Flush();  // any number of times, from any thread
// and returns; only then does the server end the stream (the terminating chunk). A zero-byte
// WriteChunk writes nothing, so a Flush without data sends the header and keeps the stream open.
// When the handler set Content-Length before WriteHeader, the body is sent as is and must not
// exceed it (a shorter body makes the server close the connection after the reply). A handler
// that writes nothing gets its status (200 by default) with an empty body.
//
// Written bytes are buffered (at most a few KiB) until Flush, a full buffer or the end of the
// reply. Replies to HEAD carry no body (writes are accepted and dropped); 204 and 304 refuse body
// bytes. A declared Content-Length stays on a reply to HEAD and on a 304 (it describes the
// resource there), never on a 204.
//
// Errors: once the client has gone, writes and flushes return an error (never a signal or a
// crash), and so does every later call. Writing after the reply is done is an error.
//
// Thread safety: Write, WriteHeader, WriteChunk, Flush and the queries may be called from several
// threads at once; the writer serialises them under its own lock. Headers() and SetStatus belong
// to the handler's thread before the header is committed. No call may be made after the handler
// has returned: tasks that write (a keep-alive ticker) must end before it returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "platform/http/stream.h"

namespace platform::http {

// A connection that a handler took over: its stream, and the bytes the server had read off it past
// the request head (the start of what the client sent next).
struct TakenConnection {
  StreamPtr stream;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's headers; changes after the header is committed have no effect.
  virtual commons::http::header::Header& Headers() = 0;
  // The status of the reply (200 unless set); ignored once the header is committed, and when
  // outside 200..999.
  virtual void SetStatus(int status) = 0;

  // Before the header is committed: sends the whole reply with Content-Length. Afterwards: the
  // same as WriteChunk.
  virtual commons::Status Write(std::string_view body) = 0;
  // Commits status and headers for a streamed body. A status outside 200..999 is an error.
  virtual commons::Status WriteHeader(int status) = 0;
  // Appends bytes to the streamed body, committing the header first if needed.
  virtual commons::Status WriteChunk(std::string_view bytes) = 0;
  // Sends what is buffered (the header included) to the client now.
  virtual commons::Status Flush() = 0;

  // The status sent or to be sent.
  virtual int StatusCode() const = 0;
  virtual bool HeaderCommitted() const = 0;
  // Body bytes accepted so far.
  virtual int64_t BytesWritten() const = 0;

  // Hands the connection to the handler (a CONNECT tunnel), before anything of the reply was
  // committed: afterwards the server neither reads, writes nor closes that stream, the
  // connection no longer counts against the server's cap, every call of this writer fails, and
  // the request's body must not be read. Writers that serve no connection refuse.
  virtual commons::Result<TakenConnection> TakeOver();
};

// The reason phrase of a status ("Not Found"), or the empty text for an unknown one.
std::string_view StatusText(int status);
// The status as a status line names it ("404 Not Found"); the bare number for an unknown one.
std::string StatusLine(int status);

}  // namespace platform::http
