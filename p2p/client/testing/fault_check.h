// What the fault set checks at the end of every scenario: no client was handed a corrupted file
// as a success, no file under its final name in a watch folder differs from the source, and no
// request ran past its bound.
//
//   auto first = ClientRequest::Start(dir, "first", url, rig->depotry().AuthHeaders());
//   ... a fault ...
//   auto outcome = CheckDelivery({first->get()}, {rig->peer("B").WatchFolder()}, sha, 180s);
//   EXPECT_TRUE(outcome.violations.empty()) << outcome.Text();
//
// A request is curl (the Debian program) as a child process, so that a test can kill a client
// mid-download and the peer sees the connection close as it would with any real client.
//
// Thread safety: one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"

namespace p2p::client::testing {

class ClientRequest {
 public:
  // Starts `curl` on a GET of `url` with `headers`; its body, headers and messages go to files
  // named after `name` in `dir`.
  static commons::Result<std::unique_ptr<ClientRequest>> Start(
      const std::filesystem::path& dir, std::string name, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers);
  // Kills a request still running.
  ~ClientRequest();
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  const std::string& name() const { return name_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // The exit status (128 + signal when killed) once curl ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // SIGKILL: the client goes away mid-download.
  void Kill();
  bool killed() const { return killed_; }

  // After the end: the final response's status (0 when none arrived), its Content-Length (none
  // when absent) and the body's bytes on disk.
  int Status() const;
  std::optional<uint64_t> ContentLength() const;
  uint64_t BodySize() const;
  std::string BodySha256() const;
  // curl's own messages, for a failure report.
  std::string Messages() const;

 private:
  ClientRequest() = default;

  std::string name_;
  std::filesystem::path body_, headers_, messages_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  bool killed_ = false;
};

struct DeliveryOutcome {
  int complete = 0;  // outputs that arrived whole, each with the source's SHA-256
  int failed = 0;    // requests that ended as failures their client saw as such
  int killed = 0;    // requests the scenario killed
  int final_files = 0;
  std::vector<std::string> violations;
  // Each request's fate, one line each, and the violations.
  std::string Text() const;
  std::vector<std::string> lines;
};

// Waits for every request (each at most `bound` from its start: one still running then is a
// violation and is killed), then checks:
//   - an output that arrived complete (exit 0, status 200, all of its Content-Length) has the
//     source's SHA-256;
//   - a request that ended otherwise is a failure its client saw (a non-200 status, or curl's
//     error for a body short of its Content-Length or a closed connection); a 200 with exit 0
//     and a body short of its Content-Length is a failure reported as success;
//   - every file under its final name (not ".downloading") in every watch folder has the
//     source's SHA-256.
DeliveryOutcome CheckDelivery(const std::vector<ClientRequest*>& requests,
                              const std::vector<std::filesystem::path>& watchFolders,
                              std::string_view sourceSha256, std::chrono::seconds bound);

}  // namespace p2p::client::testing
