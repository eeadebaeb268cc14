#include "standins/depotry/sim_state.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "standins/depotry/sim_target.h"
#include "standins/depotry/sim_util.h"

namespace standins::depotry {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kIndexFile = "index.log";
constexpr std::string_view kUploadPrefix = ".upload-";

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

commons::Result<Json> ParseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return commons::Unexpected(commons::Errorf("body is not a JSON object"));
  }
  return j;
}

// An integer field within [lo, hi]; absent fields keep the default.
commons::Status ReadInt(const Json& j, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_number_integer())
    return commons::Unexpected(commons::Errorf("%s must be an integer", key));
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return commons::Unexpected(commons::Errorf("%s out of range", key));
  }
  int64_t v = it->get<int64_t>();
  if (v < lo || v > hi) return commons::Unexpected(commons::Errorf("%s out of range", key));
  *out = v;
  return {};
}

commons::Status ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) return commons::Unexpected(commons::Errorf("%s must be a text", key));
  *out = it->get<std::string>();
  return {};
}

bool ValidStatus(int64_t status) { return status >= 200 && status <= 599; }

}  // namespace

commons::Result<std::unique_ptr<SimState>> SimState::Open(SimSettings settings) {
  std::error_code ec;
  std::filesystem::create_directories(settings.data_dir, ec);
  if (ec) {
    return commons::Unexpected(
        commons::Errorf("create data folder %s: %s", settings.data_dir.string(), ec.message()));
  }
  std::unique_ptr<SimState> state(new SimState(std::move(settings)));
  // A killed upload leaves its temporary file; it never became a blob.
  for (const auto& e : std::filesystem::directory_iterator(state->data_dir(), ec)) {
    if (e.path().filename().string().rfind(kUploadPrefix, 0) == 0) {
      std::filesystem::remove(e.path(), ec);
    }
  }
  if (auto st = state->LoadIndex(); !st) return commons::Unexpected(st.error());
  return state;
}

SimState::~SimState() = default;

commons::Status SimState::LoadIndex() {
  const auto path = data_dir() / kIndexFile;
  {
    std::ifstream in(path);
    std::string line;
    // One "<sha256> <repository path>" a line; later lines win. A torn last line is skipped.
    while (std::getline(in, line)) {
      if (line.size() < 66 || line[64] != ' ') continue;
      std::string sha = line.substr(0, 64);
      std::string repo = line.substr(65);
      if (!IsSha256Hex(sha) || !IsFilePath(repo)) continue;
      index_[repo] = sha;
    }
  }
  index_fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!index_fd_)
    return commons::Unexpected(commons::osutil::SysError("open index", path.string(), errno));
  return {};
}

std::filesystem::path SimState::BlobPath(std::string_view sha256) const {
  return data_dir() / std::string(sha256);
}

std::filesystem::path SimState::UploadTemplate() const {
  return data_dir() / (std::string(kUploadPrefix) + "XXXXXX");
}

bool SimState::TokenAccepted(std::string_view authorization) const {
  std::lock_guard lock(mu_);
  return authorization == "Bearer " + settings_.token;
}

std::string SimState::ServiceId() const {
  std::lock_guard lock(mu_);
  return settings_.service_id;
}

std::string SimState::RegisterReply() const {
  std::lock_guard lock(mu_);
  if (register_reply_) return *register_reply_;
  Json reply;
  reply["externalUrl"] = "";
  reply["defaultProxy"] = Json{{"host", ""}, {"port", 0}, {"username", ""}, {"password", ""}};
  reply["serviceId"] = settings_.service_id;
  return Dump(reply);
}

std::optional<Refusal> SimState::RefusalFor(std::string_view authorization) const {
  std::lock_guard lock(mu_);
  auto it = refusals_.find(authorization);
  if (it == refusals_.end()) return std::nullopt;
  return it->second;
}

commons::Status SimState::ApplyConfig(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return commons::Unexpected(parsed.error());
  const Json& j = *parsed;
  for (const auto& [key, _] : j.items()) {
    if (key != "token" && key != "service_id" && key != "register_reply" && key != "refusals") {
      return commons::Unexpected(commons::Errorf("unknown config key %q", key));
    }
  }
  std::optional<std::string> token, service_id;
  if (j.contains("token")) {
    std::string v;
    if (auto st = ReadString(j, "token", &v); !st) return st;
    token = v;
  }
  if (j.contains("service_id")) {
    std::string v;
    if (auto st = ReadString(j, "service_id", &v); !st) return st;
    service_id = v;
  }
  bool set_reply = false;
  std::optional<std::string> reply;
  if (auto it = j.find("register_reply"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) {
      return commons::Unexpected(commons::Errorf("register_reply must be an object or null"));
    }
    set_reply = true;
    if (it->is_object()) reply = Dump(*it);
  }
  bool set_refusals = false;
  std::map<std::string, Refusal, std::less<>> refusals;
  if (auto it = j.find("refusals"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) {
      return commons::Unexpected(commons::Errorf("refusals must be an object or null"));
    }
    set_refusals = true;
    if (it->is_object()) {
      for (const auto& [value, r] : it->items()) {
        if (!r.is_object())
          return commons::Unexpected(commons::Errorf("refusal %q is not an object", value));
        int64_t status = 403;
        Refusal refusal;
        if (auto st = ReadInt(r, "status", 200, 599, &status); !st) return st;
        if (auto st = ReadString(r, "body", &refusal.body); !st) return st;
        refusal.status = static_cast<int>(status);
        refusals[value] = std::move(refusal);
      }
    }
  }
  std::lock_guard lock(mu_);
  if (token) settings_.token = *token;
  if (service_id) settings_.service_id = *service_id;
  if (set_reply) register_reply_ = std::move(reply);
  if (set_refusals) refusals_ = std::move(refusals);
  return {};
}

std::string SimState::ConfigJson() const {
  std::lock_guard lock(mu_);
  Json j;
  j["token"] = settings_.token;
  j["service_id"] = settings_.service_id;
  j["register_reply"] = register_reply_ ? Json::parse(*register_reply_) : Json(nullptr);
  Json refusals = Json::object();
  for (const auto& [value, r] : refusals_)
    refusals[value] = Json{{"status", r.status}, {"body", r.body}};
  j["refusals"] = refusals;
  return Dump(j);
}

commons::Result<uint64_t> SimState::AddFault(std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return commons::Unexpected(parsed.error());
  const Json& j = *parsed;
  static constexpr std::string_view kKeys[] = {"method", "path",     "status",          "body",
                                               "count",  "delay_ms", "drop_after_bytes"};
  for (const auto& [key, _] : j.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return commons::Unexpected(commons::Errorf("unknown fault key %q", key));
    }
  }
  Fault f;
  int64_t status = 0;
  if (auto st = ReadString(j, "method", &f.method); !st) return commons::Unexpected(st.error());
  if (auto st = ReadString(j, "path", &f.path); !st) return commons::Unexpected(st.error());
  if (auto st = ReadInt(j, "status", 0, 599, &status); !st) return commons::Unexpected(st.error());
  if (auto st = ReadString(j, "body", &f.hit.body); !st) return commons::Unexpected(st.error());
  if (auto st = ReadInt(j, "delay_ms", 0, 600000, &f.hit.delay_ms); !st) {
    return commons::Unexpected(st.error());
  }
  if (auto st = ReadInt(j, "drop_after_bytes", -1, INT64_MAX, &f.hit.drop_after_bytes); !st) {
    return commons::Unexpected(st.error());
  }
  if (auto it = j.find("count"); it != j.end()) {
    if (it->is_string() && it->get<std::string>() == "always") {
      f.remaining = -1;
    } else if (auto st = ReadInt(j, "count", 1, INT64_MAX, &f.remaining); !st) {
      return commons::Unexpected(commons::Errorf("count must be a positive integer or \"always\""));
    }
  }
  if (status != 0 && !ValidStatus(status)) {
    return commons::Unexpected(commons::Errorf("status must be 0 or within 200..599"));
  }
  if ((status == 204 || status == 304) && !f.hit.body.empty()) {
    return commons::Unexpected(commons::Errorf("status %d carries no body", status));
  }
  if (status == 0 && f.hit.delay_ms == 0 && f.hit.drop_after_bytes < 0) {
    return commons::Unexpected(commons::Errorf("the fault has no status, delay or drop"));
  }
  if (!f.path.empty()) {
    if (f.path.front() != '/')
      return commons::Unexpected(commons::Errorf("path must start with /"));
    f.path = CollapseSlashes(f.path);
  }
  f.hit.status = static_cast<int>(status);
  std::lock_guard lock(mu_);
  f.id = next_fault_id_++;
  faults_.push_back(std::move(f));
  return faults_.back().id;
}

std::optional<FaultHit> SimState::TakeFault(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!it->path.empty()) {
      if (it->path.back() == '*') {
        std::string_view prefix(it->path.data(), it->path.size() - 1);
        if (path.substr(0, prefix.size()) != prefix) continue;
      } else if (it->path != path) {
        continue;
      }
    }
    FaultHit hit = it->hit;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

std::string SimState::FaultsJson() const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& f : faults_) {
    Json j;
    j["id"] = f.id;
    j["method"] = f.method;
    j["path"] = f.path;
    j["status"] = f.hit.status;
    j["body"] = f.hit.body;
    j["count"] = f.remaining < 0 ? Json("always") : Json(f.remaining);
    j["delay_ms"] = f.hit.delay_ms;
    j["drop_after_bytes"] = f.hit.drop_after_bytes;
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::optional<std::string> SimState::Lookup(std::string_view repo_path) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(repo_path);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

commons::Status SimState::Record(std::string_view repo_path, std::string_view sha256) {
  std::string line = std::string(sha256) + " " + std::string(repo_path) + "\n";
  std::lock_guard lock(mu_);
  // One write of a short line to an O_APPEND file: a kill leaves at most that line torn.
  ssize_t n = ::write(index_fd_.get(), line.data(), line.size());
  if (n < 0) return commons::Unexpected(commons::osutil::SysError("append to index", "", errno));
  if (n != static_cast<ssize_t>(line.size())) {
    return commons::Unexpected(commons::Errorf("append to index: short write"));
  }
  index_[std::string(repo_path)] = std::string(sha256);
  return {};
}

std::string SimState::IndexJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  for (const auto& [path, sha] : index_) j[path] = sha;
  return Dump(j);
}

uint64_t SimState::BeginRequest(JournalEntry entry) {
  std::lock_guard lock(mu_);
  ++counters_[entry.route];
  uint64_t seq = next_seq_++;
  journal_.emplace(seq, std::move(entry));
  return seq;
}

void SimState::SetBody(uint64_t seq, uint64_t length, std::string sha256,
                       std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  auto it = journal_.find(seq);
  if (it == journal_.end()) return;  // reset meanwhile
  it->second.body_length = length;
  it->second.body_sha256 = std::move(sha256);
  it->second.body = std::move(body);
}

void SimState::SetOutcome(uint64_t seq, int status, bool cut) {
  std::lock_guard lock(mu_);
  auto it = journal_.find(seq);
  if (it == journal_.end()) return;
  it->second.status = status;
  it->second.cut = cut;
}

std::string SimState::JournalJson() const {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& [seq, e] : journal_) {
    Json j;
    j["seq"] = seq;
    j["method"] = e.method;
    j["target"] = e.target;
    j["absolute_form"] = e.absolute_form;
    j["route"] = e.route;
    Json headers = Json::array();
    for (const auto& [name, value] : e.headers)
      headers.push_back(Json{{"name", name}, {"value", value}});
    j["headers"] = std::move(headers);
    j["client_port"] = e.client_port;
    j["body_length"] = e.body_length;
    j["body_sha256"] = e.body_sha256;
    if (e.body) j["body"] = *e.body;
    j["status"] = e.status;
    j["cut"] = e.cut;
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::string SimState::CountersJson() {
  std::lock_guard lock(mu_);
  ReapClosedLocked();
  Json routes = Json::object();
  for (const auto& [name, n] : counters_) routes[name] = n;
  Json j;
  j["routes"] = std::move(routes);
  j["open_connections"] = open_;
  j["max_open_connections"] = max_open_;
  j["busy_connections"] = busy_;
  j["max_busy_connections"] = max_busy_;
  return Dump(j);
}

void SimState::ReapClosedLocked() {
  std::vector<pollfd> fds;
  std::vector<Counted*> conns;
  for (auto& [id, c] : connections_) {
    if (c.gone) continue;
    fds.push_back(pollfd{c.fd, POLLRDHUP, 0});
    conns.push_back(&c);
  }
  if (fds.empty()) return;
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    Counted& c = *conns[i];
    c.gone = true;
    --open_;
    if (c.busy) {
      c.busy = false;
      --busy_;
    }
  }
}

uint64_t SimState::ConnectionOpened(int fd) {
  std::lock_guard lock(mu_);
  ReapClosedLocked();
  const uint64_t id = next_connection_id_++;
  connections_[id] = Counted{fd, false, false};
  max_open_ = std::max(max_open_, ++open_);
  return id;
}

void SimState::ConnectionClosed(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (!it->second.gone) {
    --open_;
    if (it->second.busy) --busy_;
  }
  connections_.erase(it);
}

void SimState::RequestStarted(uint64_t id) {
  std::lock_guard lock(mu_);
  ReapClosedLocked();
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.gone || it->second.busy) return;
  it->second.busy = true;
  max_busy_ = std::max(max_busy_, ++busy_);
}

void SimState::RequestFinished(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.gone || !it->second.busy) return;
  it->second.busy = false;
  --busy_;
}

void SimState::Reset() {
  std::lock_guard lock(mu_);
  journal_.clear();
  counters_.clear();
  faults_.clear();
  ReapClosedLocked();
  max_open_ = open_;
  max_busy_ = busy_;
}

}  // namespace standins::depotry
