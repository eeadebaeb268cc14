// Everything platform-sim keeps, shared by its HTTP routes and by every set of gRPC services:
// the token authority, the directory of users, groups and permissions, the configuration store
// with its change streams, the permission invalidation streams, the shared settings, and what
// the control API reads and arms (journal, counters, fault switches).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/journal.h"
#include "standins/common/switches.h"
#include "standins/platform/authority.h"
#include "standins/platform/config_store.h"
#include "standins/platform/delayer.h"
#include "standins/platform/directory.h"
#include "standins/platform/stream_hub.h"

namespace standins::platform {

// One invalidation event; the numbers are AffectedEntitiesType's.
struct PermissionEvent {
  enum Type { kInvalidate = 0, kFullInvalidation = 1, kKeepAlive = 2 };
  Type type = kInvalidate;
  std::vector<std::string> permission_ids{};
  std::vector<std::string> user_names{};
  std::vector<std::string> group_names{};
};

using PermissionHub = StreamHub<PermissionEvent>;

// What a matching gRPC switch asks of one call.
struct GrpcFault {
  int code = 0;  // 0: answer as usual (after the delay)
  std::string message;
  int64_t delay_ms = 0;
};

// What a matching forwarding switch asks of one forwarded request or call instead of, or before,
// forwarding it.
struct ForwardFault {
  int status = 0;  // HTTP: answer this status (0: forward)
  int code = 0;    // gRPC: finish with this code (0: forward)
  std::string message;  // the HTTP body or the gRPC message
  int64_t delay_ms = 0;
};

// One REST request, gRPC call or forward as the journal keeps it.
struct CallRecord {
  std::string time;     // UTC, RFC 3339 with milliseconds
  // "rest", "grpc", or "http-forward" and "grpc-forward" for what a router forwards.
  std::string surface;
  std::string method;   // the HTTP method, or the gRPC method's path
  std::string target;   // REST: the target as sent
  std::vector<std::pair<std::string, std::string>> headers;  // or metadata, as received
  std::optional<int64_t> deadline_ms;  // gRPC: what was left of the deadline on arrival
  uint64_t body_length = 0;            // gRPC: the request message's encoded size
  std::string body_sha256;
  std::optional<std::string> body;  // REST: text of at most 4 KiB
  std::string text;                 // gRPC: the request's one-line text form
  std::optional<int> outcome;       // REST: the status; gRPC: the status code
  std::string node;                 // taken on a router port: that router's node
  std::string route_to;             // forwards: the node routed to
  std::string upstream;             // forwards: where it went; empty when it went nowhere
};

// Per node: what its router forwarded.
class ForwardCounters {
 public:
  // Lists a node even before it forwards anything.
  void Declare(const std::string& node);
  void Forwarded(const std::string& node, bool grpc);
  void StreamOpened(const std::string& node);
  void StreamClosed(const std::string& node);
  // {"<node>":{"forwarded_requests","forwarded_calls","open_streams"}}
  Json ToJson() const;
  // Zeroes the totals; open streams stay what they are.
  void Clear();

 private:
  struct Counts {
    uint64_t requests = 0;
    uint64_t calls = 0;
    int64_t open = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Counts> counts_;
};

struct SimOptions {
  std::string join_key;  // decoded
  std::optional<int64_t> revocable_expiry = 21600;
  int64_t keep_alive_ms = 0;
  std::string token_key_file;  // PEM RSA key that signs tokens; empty: a fresh key
};

class Sim {
 public:
  static commons::Result<std::unique_ptr<Sim>> New(SimOptions options);
  ~Sim();

  TokenAuthority& tokens() { return *tokens_; }
  Directory& directory() { return directory_; }
  ConfigStore& store() { return store_; }
  ConfigHub& config_hub() { return config_hub_; }
  PermissionHub& permission_hub() { return permission_hub_; }
  Delayer& delayer() { return delayer_; }

  // Shared settings: the revocable-expiry threshold, absent when removed.
  std::optional<int64_t> RevocableExpiry() const;
  void SetRevocableExpiry(std::optional<int64_t> seconds);
  // The KEEP_ALIVE period of both stream kinds; 0 turns it off.
  int64_t KeepAliveMillis() const { return keep_alive_ms_.load(); }
  void SetKeepAlive(int64_t millis);

  // Journal and counters. `counter` names the route or method counted.
  uint64_t Record(CallRecord record, std::string_view counter);
  void SetOutcome(uint64_t seq, int outcome);
  Json JournalJson() const;
  Json CountersJson() const;
  // Clears the journal, the counters and every switch.
  void Reset();

  common::SwitchList<common::HttpFault>& rest_faults() { return rest_faults_; }
  common::SwitchList<GrpcFault>& grpc_faults() { return grpc_faults_; }
  common::SwitchList<Verdict>& verdicts() { return verdicts_; }
  // Matched by protocol ("http" or "grpc") as the method and the target node as the path.
  common::SwitchList<ForwardFault>& forward_faults() { return forward_faults_; }
  ForwardCounters& forward_counters() { return forward_counters_; }

 private:
  explicit Sim(std::unique_ptr<TokenAuthority> tokens, const SimOptions& options);
  void ScheduleKeepAlive(uint64_t generation, int64_t millis);

  std::unique_ptr<TokenAuthority> tokens_;
  Directory directory_;
  ConfigHub config_hub_;
  ConfigStore store_{config_hub_};
  PermissionHub permission_hub_;

  mutable std::mutex mu_;
  std::optional<int64_t> revocable_expiry_;
  std::atomic<int64_t> keep_alive_ms_{0};
  uint64_t keep_alive_generation_ = 0;

  common::Journal<CallRecord> journal_;
  common::Counters rest_counters_;
  common::Counters grpc_counters_;
  common::SwitchList<common::HttpFault> rest_faults_;
  common::SwitchList<GrpcFault> grpc_faults_;
  common::SwitchList<Verdict> verdicts_;
  common::SwitchList<ForwardFault> forward_faults_;
  ForwardCounters forward_counters_;

  // Last, so that it stops before what its functions touch goes.
  Delayer delayer_;
};

// The current time as the journal writes it.
std::string NowText();
// The current time in whole milliseconds and seconds since the Unix epoch.
int64_t NowMillis();
int64_t NowSeconds();

}  // namespace standins::platform
