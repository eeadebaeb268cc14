// Clients for tests of HTTP servers: raw sockets for exact bytes on the wire (pipelining,
// 100-continue, chunk timing, hang-ups) and libcurl for an independent view of ordinary requests.
// Every blocking call gives up after a minute, so that a broken server fails a test instead of
// hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace platform::http::testing {

struct Reply {
  int status = 0;
  // Lower-case names; repeated headers joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;

  std::string Header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1.
class RawConn {
 public:
  static commons::Result<std::unique_ptr<RawConn>> Dial(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  commons::Status Send(std::string_view bytes);
  // Received bytes up to and including `delim`; what follows stays for later reads.
  commons::Result<std::string> ReadUntil(std::string_view delim);
  commons::Result<std::string> ReadExactly(size_t n);
  // Everything until the server closes.
  commons::Result<std::string> ReadToEnd();
  // True when the server closed the connection (no more bytes), false when a byte came.
  commons::Result<bool> AtEnd();

  // The status line and headers of a reply (body left unread).
  commons::Result<Reply> ReadHead();
  // The data of the next chunk of a chunked body; empty at the terminating chunk (trailers
  // skipped).
  commons::Result<std::string> ReadChunk();
  // A whole reply: the head, then the body by Content-Length, chunks, or until the close.
  commons::Result<Reply> ReadReply(bool head_request = false);

  void CloseWrite();
  // Closes at once, discarding what was not read.
  void Close();

 private:
  explicit RawConn(commons::osutil::UniqueFd fd) : fd_(std::move(fd)) {}
  commons::Status Fill();

  commons::osutil::UniqueFd fd_;
  std::string pending_;
};

// A TCP socket listening on 127.0.0.1 at a free port, for servers of a test's own: the
// descriptor and the port. The caller closes it.
commons::Result<std::pair<int, uint16_t>> ListenLoopback();

// One request through libcurl, with `headers` as "Name: value" lines ("Expect:" is sent empty,
// so curl never waits for 100-continue).
commons::Result<Reply> Fetch(std::string_view method, const std::string& url,
                             const std::vector<std::string>& headers = {},
                             const std::string& body = "");

// The threads of this process now, and once the count stopped changing (threads that finished
// their work may take a moment to be gone), from /proc/self/status.
int ThreadCount();
int SettledThreadCount();

// What the curl program made of one run.
struct CurlRun {
  // curl's exit code: 0 when every transfer completed (18: a body shorter than announced).
  int exit_code = -1;
  // The status of the last response.
  int status = 0;
  // The response heads as received, the last one last.
  std::string heads;
  std::string body;
  // curl's standard error.
  std::string errors;

  // A header of the last head ("" when absent); the name ignoring case.
  std::string Header(std::string_view name) const;
};

// Runs the curl program as an outside client: `args` (URLs and options), to which -sS,
// --path-as-is and the capture of heads, body and status are added; at most a minute.
commons::Result<CurlRun> RunCurl(const std::vector<std::string>& args);

}  // namespace platform::http::testing
