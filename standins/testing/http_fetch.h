// A small blocking HTTP client for tests (libcurl underneath). It never takes a proxy from the
// environment and sends the URL's path as given (no dot-segment squashing), so a test controls
// exactly what reaches the server.
//
// Thread safety: Fetch and SendRaw may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace standins::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};  // a header with an empty value removes one curl would add ("Expect")
  std::string body{};    // sent when not empty, or always for POST and PUT
  std::optional<std::filesystem::path> body_file{};  // streamed instead of body
  std::string proxy{};  // "http://user:pass@host:port"; empty: no proxy
  std::chrono::milliseconds timeout{60000};
};

struct FetchResponse {
  long status = 0;
  HeaderList headers;  // of the final response
  std::string body;
  uint16_t local_port = 0;  // the client's port of the connection used

  // The first value of a header, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Fails only when no complete response arrived (refused, cut, timed out).
commons::Result<FetchResponse> Fetch(const FetchRequest& request);

// A plain TCP connection to 127.0.0.1, for requests that no HTTP client would send, or that stop
// half-way. The socket closes with the object.
class RawConnection {
 public:
  static commons::Result<RawConnection> Connect(uint16_t port);

  commons::Status Send(std::string_view bytes);
  // Ends the sending side; the server reads end of stream.
  void CloseWrite();
  // Everything that arrives until the server closes the connection.
  commons::Result<std::string> ReadUntilClose(std::chrono::milliseconds timeout);
  uint16_t local_port() const { return local_port_; }

 private:
  RawConnection(commons::osutil::UniqueFd fd, uint16_t local_port)
      : fd_(std::move(fd)), local_port_(local_port) {}
  commons::osutil::UniqueFd fd_;
  uint16_t local_port_ = 0;
};

// Writes the bytes to 127.0.0.1:port as they stand, shuts the sending side and returns all that
// comes back until the server closes the connection (or the timeout ends the wait).
commons::Result<std::string> SendRaw(uint16_t port, std::string_view bytes,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace standins::testing
