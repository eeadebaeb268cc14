#include "standins/platform/sim.h"

#include <chrono>
#include <ctime>

#include "commons/base/format.h"
#include "standins/platform/status_codes.h"

namespace standins::platform {

std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return commons::Sprintf("%s.%03dZ", buf, static_cast<int>(ms.count() % 1000));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() { return NowMillis() / 1000; }

commons::Result<std::unique_ptr<Sim>> Sim::New(SimOptions options) {
  auto tokens = TokenAuthority::New(options.join_key, options.token_key_file);
  if (!tokens) return commons::Unexpected(tokens.error());
  return std::unique_ptr<Sim>(new Sim(std::move(*tokens), options));
}

Sim::Sim(std::unique_ptr<TokenAuthority> tokens, const SimOptions& options)
    : tokens_(std::move(tokens)), revocable_expiry_(options.revocable_expiry) {
  SetKeepAlive(options.keep_alive_ms);
}

Sim::~Sim() = default;

std::optional<int64_t> Sim::RevocableExpiry() const {
  std::lock_guard lock(mu_);
  return revocable_expiry_;
}

void Sim::SetRevocableExpiry(std::optional<int64_t> seconds) {
  std::lock_guard lock(mu_);
  revocable_expiry_ = seconds;
}

void Sim::SetKeepAlive(int64_t millis) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++keep_alive_generation_;
    keep_alive_ms_ = millis;
  }
  if (millis > 0) ScheduleKeepAlive(generation, millis);
}

// Each tick schedules the next one until the period changes.
void Sim::ScheduleKeepAlive(uint64_t generation, int64_t millis) {
  delayer_.After(std::chrono::milliseconds(millis), [this, generation, millis] {
    {
      std::lock_guard lock(mu_);
      if (generation != keep_alive_generation_) return;
    }
    store_.Announce(ConfigEvent::kKeepAlive);
    permission_hub_.Publish(
        std::make_shared<const PermissionEvent>(PermissionEvent{PermissionEvent::kKeepAlive}));
    ScheduleKeepAlive(generation, millis);
  });
}

void ForwardCounters::Declare(const std::string& node) {
  std::lock_guard lock(mu_);
  counts_[node];
}

void ForwardCounters::Forwarded(const std::string& node, bool grpc) {
  std::lock_guard lock(mu_);
  ++(grpc ? counts_[node].calls : counts_[node].requests);
}

void ForwardCounters::StreamOpened(const std::string& node) {
  std::lock_guard lock(mu_);
  ++counts_[node].open;
}

void ForwardCounters::StreamClosed(const std::string& node) {
  std::lock_guard lock(mu_);
  --counts_[node].open;
}

Json ForwardCounters::ToJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  for (const auto& [node, c] : counts_) {
    j[node] = Json{
        {"forwarded_requests", c.requests}, {"forwarded_calls", c.calls}, {"open_streams", c.open}};
  }
  return j;
}

void ForwardCounters::Clear() {
  std::lock_guard lock(mu_);
  for (auto& [node, c] : counts_) c.requests = c.calls = 0;
}

uint64_t Sim::Record(CallRecord record, std::string_view counter) {
  // Forwards are counted per node instead.
  if (record.surface == "grpc") {
    grpc_counters_.Add(counter);
  } else if (record.surface == "rest") {
    rest_counters_.Add(counter);
  }
  return journal_.Add(std::move(record));
}

void Sim::SetOutcome(uint64_t seq, int outcome) {
  journal_.Update(seq, [&](CallRecord& r) { r.outcome = outcome; });
}

Json Sim::JournalJson() const {
  return journal_.ToJson([](uint64_t seq, const CallRecord& r) {
    const bool grpc = r.surface == "grpc" || r.surface == "grpc-forward";
    const bool forward = r.surface == "http-forward" || r.surface == "grpc-forward";
    Json j;
    j["seq"] = seq;
    j["time"] = r.time;
    j["surface"] = r.surface;
    if (!r.node.empty()) j["node"] = r.node;
    if (forward) {
      j["route_to"] = r.route_to;
      j["upstream"] = r.upstream;
    }
    j["method"] = r.method;
    if (!grpc) j["target"] = r.target;
    Json headers = Json::array();
    for (const auto& [name, value] : r.headers) {
      headers.push_back(Json{{"name", name}, {"value", value}});
    }
    j[grpc ? "metadata" : "headers"] = std::move(headers);
    if (grpc) j["deadline_ms"] = r.deadline_ms ? Json(*r.deadline_ms) : Json();
    if (!forward) {
      j["body_length"] = r.body_length;
      j["body_sha256"] = r.body_sha256;
      if (r.body) j["body"] = *r.body;
      if (grpc) j["text"] = r.text;
    }
    if (grpc) {
      j["code"] = r.outcome ? Json(StatusCodeName(*r.outcome)) : Json();
    } else {
      j["status"] = r.outcome ? Json(*r.outcome) : Json();
    }
    return j;
  });
}

Json Sim::CountersJson() const {
  Json j;
  j["rest"] = rest_counters_.ToJson();
  j["grpc"] = grpc_counters_.ToJson();
  j["open_streams"] =
      Json{{"config", config_hub_.Open()}, {"permissions", permission_hub_.Open()}};
  j["routers"] = forward_counters_.ToJson();
  return j;
}

void Sim::Reset() {
  journal_.Clear();
  rest_counters_.Clear();
  grpc_counters_.Clear();
  rest_faults_.Clear();
  grpc_faults_.Clear();
  verdicts_.Clear();
  forward_faults_.Clear();
  forward_counters_.Clear();
}

}  // namespace standins::platform
