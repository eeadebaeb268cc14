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

using common::Dump;
using common::Json;
using common::ParseObject;
using common::ReadInt;
using common::ReadBool;
using common::ReadString;

constexpr std::string_view kIndexFile = "index.log";
constexpr std::string_view kUploadPrefix = ".upload-";

}  // namespace

commons::Result<std::unique_ptr<SimState>> SimState::Open(SimSettings settings) {
  std::error_code ec;
  std::filesystem::create_directories(settings.data_dir, ec);
  if (ec) {
    return commons::Unexpected(
        commons::Errorf("create data folder %s: %s", settings.data_dir.string(), ec.message()));
  }
  auto tokens = DownloadTokens::New(settings.token_key_file);
  if (!tokens) return commons::Unexpected(tokens.error());
  std::unique_ptr<SimState> state(new SimState(std::move(settings)));
  state->tokens_ = std::move(*tokens);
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
    if (key != "token" && key != "service_id" && key != "register_reply" && key != "refusals" &&
        key != "strict_token_paths") {
      return commons::Unexpected(commons::Errorf("unknown config key %q", key));
    }
  }
  std::optional<std::string> token, service_id;
  std::optional<bool> strict;
  if (j.contains("strict_token_paths")) {
    bool v = false;
    if (auto st = ReadBool(j, "strict_token_paths", &v); !st) return st;
    strict = v;
  }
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
  if (strict) strict_token_paths_ = *strict;
  return {};
}

std::optional<std::string> SimState::TokenCaller(std::string_view authorization,
                                                 int64_t now_s) const {
  std::string token, user;
  {
    std::lock_guard lock(mu_);
    token = settings_.token;
    user = settings_.user;
  }
  return tokens_->Caller(authorization, token, user, now_s);
}

bool SimState::StrictTokenPaths() const {
  std::lock_guard lock(mu_);
  return strict_token_paths_;
}

std::string SimState::ConfigJson() const {
  std::lock_guard lock(mu_);
  Json j;
  j["token"] = settings_.token;
  j["service_id"] = settings_.service_id;
  j["strict_token_paths"] = strict_token_paths_;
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
  auto f = common::ParseHttpFault(*parsed, /*extended=*/true);
  if (!f) return commons::Unexpected(f.error());
  if (!f->path.empty()) f->path = CollapseSlashes(f->path);
  return faults_.Add(std::move(f->method), std::move(f->path), std::move(f->hit), f->remaining);
}

std::optional<FaultHit> SimState::TakeFault(std::string_view method, std::string_view path) {
  return faults_.Take(method, path);
}

std::string SimState::FaultsJson() const {
  return Dump(common::HttpFaultsJson(faults_.List(), /*extended=*/true));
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

std::optional<std::string> SimState::FindFile(std::string_view repo_key,
                                              std::string_view filename) const {
  const std::string prefix = std::string(repo_key) + "/";
  std::lock_guard lock(mu_);
  for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix);
       ++it) {
    if (std::string_view(it->first).substr(it->first.rfind('/') + 1) == filename) return it->first;
  }
  return std::nullopt;
}

std::string SimState::IndexJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  for (const auto& [path, sha] : index_) j[path] = sha;
  return Dump(j);
}

uint64_t SimState::BeginRequest(JournalEntry entry) {
  counters_.Add(entry.route);
  return journal_.Add(std::move(entry));
}

void SimState::SetBody(uint64_t seq, uint64_t length, std::string sha256,
                       std::optional<std::string> body) {
  journal_.Update(seq, [&](JournalEntry& e) {
    e.body_length = length;
    e.body_sha256 = std::move(sha256);
    e.body = std::move(body);
  });
}

void SimState::SetOutcome(uint64_t seq, int status, bool cut) {
  journal_.Update(seq, [&](JournalEntry& e) {
    e.status = status;
    e.cut = cut;
  });
}

std::string SimState::JournalJson() const {
  return Dump(journal_.ToJson([](uint64_t seq, const JournalEntry& e) {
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
    return j;
  }));
}

std::string SimState::CountersJson() {
  std::lock_guard lock(mu_);
  ReapClosedLocked();
  Json j;
  j["routes"] = counters_.ToJson();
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
  journal_.Clear();
  counters_.Clear();
  faults_.Clear();
  std::lock_guard lock(mu_);
  ReapClosedLocked();
  max_open_ = open_;
  max_busy_ = busy_;
}

}  // namespace standins::depotry
