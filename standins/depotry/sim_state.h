// Everything the Depotry stand-in remembers: its settings, the blob folder with its index from
// repository path to SHA-256, the request journal, the counters and the fault switches.
//
// Thread safety: every method may be called from any connection thread; one mutex guards the
// lot. Blob files themselves are written outside the lock (temporary file, then rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"
#include "standins/common/journal.h"
#include "standins/common/switches.h"
#include "standins/depotry/sim_tokens.h"

namespace standins::depotry {

struct SimSettings {
  std::filesystem::path data_dir;
  std::string token = "sim-token";
  std::string service_id = "tvdep@sim-node";
  std::string user;            // "name:password" accepted as Basic credentials; empty: none
  std::string token_key_file;  // PEM RSA key of download tokens; empty: a fresh key
  std::string registry_url;    // the docker registry behind the registry face; empty: none
};

// What a matching fault switch asks of one request.
using FaultHit = common::HttpFault;

struct Refusal {
  int status = 0;
  std::string body;
};

// One request as the journal keeps it.
struct JournalEntry {
  std::string method;
  std::string target;  // raw, as received
  bool absolute_form = false;
  std::string route;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  uint16_t client_port = 0;
  uint64_t body_length = 0;
  std::string body_sha256;
  std::optional<std::string> body;  // kept only when short
  int status = 0;                   // the status answered, or 0 while undecided
  bool cut = false;                 // the connection was cut on purpose
};

class SimState {
 public:
  // Bodies up to this size are kept in the journal as text.
  static constexpr size_t kJournalBodyLimit = common::kJournalBodyLimit;

  // Opens the data folder (creating it), drops leftovers of interrupted uploads and replays the
  // index file.
  static commons::Result<std::unique_ptr<SimState>> Open(SimSettings settings);
  ~SimState();
  SimState(const SimState&) = delete;
  SimState& operator=(const SimState&) = delete;

  const std::filesystem::path& data_dir() const { return settings_.data_dir; }
  std::filesystem::path BlobPath(std::string_view sha256) const;
  // Where an upload writes before it knows its checksum: a name that is never 64 hex digits.
  std::filesystem::path UploadTemplate() const;

  // Settings.
  const std::string& RegistryUrl() const { return settings_.registry_url; }
  bool TokenAccepted(std::string_view authorization) const;
  std::string ServiceId() const;
  std::string RegisterReply() const;
  // The refusal set for an Authorization value ("" stands for a missing header).
  std::optional<Refusal> RefusalFor(std::string_view authorization) const;
  commons::Status ApplyConfig(std::string_view json);
  // The user name of a caller that may ask for download tokens (sim_tokens.h); nothing: 401.
  std::optional<std::string> TokenCaller(std::string_view authorization, int64_t now_s) const;
  const DownloadTokens& tokens() const { return *tokens_; }
  // Set through the config key "strict_token_paths": the path endpoint mints only for indexed
  // paths.
  bool StrictTokenPaths() const;
  std::string ConfigJson() const;

  // Fault switches. TakeFault uses up one count of the first switch that matches.
  commons::Result<uint64_t> AddFault(std::string_view json);
  std::optional<FaultHit> TakeFault(std::string_view method, std::string_view path);
  std::string FaultsJson() const;

  // Index from repository path to SHA-256; Record also appends to the index file.
  std::optional<std::string> Lookup(std::string_view repo_path) const;
  commons::Status Record(std::string_view repo_path, std::string_view sha256);
  std::string IndexJson() const;
  // The indexed path under `repo_key` whose last element is `filename` (the first in path order).
  std::optional<std::string> FindFile(std::string_view repo_key, std::string_view filename) const;

  // Journal and counters.
  uint64_t BeginRequest(JournalEntry entry);
  void SetBody(uint64_t seq, uint64_t length, std::string sha256, std::optional<std::string> body);
  void SetOutcome(uint64_t seq, int status, bool cut);
  std::string JournalJson() const;
  std::string CountersJson();

  // Connections that carried a Depotry call (control calls are left out), and those in the
  // middle of one (request read, reply not yet written). A connection counts from its first
  // Depotry call until its thread ends, or until its client is seen to have closed it: before a
  // connection or request is counted, and before the counters are read, every counted socket is
  // polled, so a client that closes one connection and then opens another is never seen holding
  // both. A client that only shuts its sending side counts as gone too.
  // ConnectionOpened returns the id that the other three take; the socket must stay open until
  // ConnectionClosed has returned.
  uint64_t ConnectionOpened(int fd);
  void ConnectionClosed(uint64_t id);
  void RequestStarted(uint64_t id);
  void RequestFinished(uint64_t id);

  // Clears the journal, the counters and the fault switches; settings and blobs stay.
  void Reset();

 private:
  struct Counted {
    int fd = -1;
    bool busy = false;
    bool gone = false;  // the client closed it; no longer in the figures
  };

  explicit SimState(SimSettings settings) : settings_(std::move(settings)) {}
  commons::Status LoadIndex();
  void ReapClosedLocked();

  SimSettings settings_;
  commons::osutil::UniqueFd index_fd_;
  std::unique_ptr<DownloadTokens> tokens_;

  mutable std::mutex mu_;
  std::optional<std::string> register_reply_;
  bool strict_token_paths_ = false;
  std::map<std::string, Refusal, std::less<>> refusals_;
  std::map<std::string, std::string, std::less<>> index_;
  common::SwitchList<FaultHit> faults_;
  common::Journal<JournalEntry> journal_;
  common::Counters counters_;
  std::map<uint64_t, Counted> connections_;
  uint64_t next_connection_id_ = 1;
  int64_t open_ = 0, max_open_ = 0, busy_ = 0, max_busy_ = 0;
};

}  // namespace standins::depotry
