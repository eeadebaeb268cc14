#include "standins/platform/route_registry.h"

#include <google/protobuf/util/json_util.h>
#include <re2/re2.h>

#include "access/contracts/registry/registry.pb.h"
#include "commons/base/format.h"

namespace standins::platform {

namespace reg = com::tarvos::router::v1::registry;

struct RouteRegistry::Entry {
  struct Rule {
    uint16_t port = 0;
    int protocol = 0;  // EndpointProtocol
    std::unique_ptr<RE2> match;
    std::string replace;
  };
  std::string service_id;
  std::string node_id;
  common::Json json;
  std::vector<Rule> rules;
};

namespace {

bool PlainText(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// `replace` with "$1" to "$9" filled from `groups` (index 0: the whole match); any other "$"
// stays as it is.
std::string Expand(std::string_view replace, const std::vector<std::string_view>& groups) {
  std::string out;
  for (size_t i = 0; i < replace.size(); ++i) {
    if (replace[i] == '$' && i + 1 < replace.size() && replace[i + 1] >= '1' &&
        replace[i + 1] <= '9') {
      const size_t group = static_cast<size_t>(replace[i + 1] - '0');
      if (group < groups.size()) out.append(groups[group]);
      ++i;
    } else {
      out.push_back(replace[i]);
    }
  }
  return out;
}

}  // namespace

RouteRegistry::RouteRegistry() = default;
RouteRegistry::~RouteRegistry() = default;

commons::Status RouteRegistry::Register(const reg::RegisterServiceRequest& r) {
  auto entry = std::make_shared<Entry>();
  entry->service_id = r.service_id();
  entry->node_id = r.node_id();
  for (const auto& endpoint : r.endpoints()) {
    if (endpoint.port() < 1 || endpoint.port() > 65535) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "endpoint port %d is outside 1..65535",
                                                 endpoint.port()));
    }
    for (const auto& path : endpoint.paths()) {
      RE2::Options options;
      options.set_log_errors(false);
      auto match = std::make_unique<RE2>(path.match(), options);
      if (!match->ok()) {
        return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                   "route match %q: %s", path.match(),
                                                   match->error()));
      }
      if (!PlainText(path.replace())) {
        return commons::Unexpected(commons::Errorf(
            commons::kinds::kInvalidArgument,
            "route replace %q holds control characters or blanks", path.replace()));
      }
      entry->rules.push_back(Entry::Rule{static_cast<uint16_t>(endpoint.port()),
                                         endpoint.protocol(), std::move(match),
                                         path.replace()});
    }
  }
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string text;
  if (auto st = google::protobuf::util::MessageToJsonString(r, &text, options); !st.ok()) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "registration as JSON: %s", st.ToString()));
  }
  entry->json = common::Json::parse(text, nullptr, /*allow_exceptions=*/false);

  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e->service_id == entry->service_id && e->node_id == entry->node_id) {
      e = std::move(entry);
      return {};
    }
  }
  entries_.push_back(std::move(entry));
  return {};
}

bool RouteRegistry::Unregister(std::string_view service_id, std::string_view node_id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->service_id == service_id && (*it)->node_id == node_id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool RouteRegistry::HasNode(std::string_view node) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e->node_id == node) return true;
  }
  return false;
}

std::vector<std::shared_ptr<const RouteRegistry::Entry>> RouteRegistry::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<RouteRegistry::HttpRoute> RouteRegistry::RouteHttp(std::string_view node,
                                                                 std::string_view raw_path) const {
  for (const auto& e : Snapshot()) {
    if (e->node_id != node) continue;
    for (const auto& rule : e->rules) {
      if (rule.protocol != reg::HTTP1) continue;
      const int n = std::min(rule.match->NumberOfCapturingGroups(), 9) + 1;
      std::vector<re2::StringPiece> found(static_cast<size_t>(n));
      if (!rule.match->Match(raw_path, 0, raw_path.size(), RE2::ANCHOR_BOTH, found.data(), n)) {
        continue;
      }
      if (rule.replace.empty()) return HttpRoute{rule.port, std::string(raw_path)};
      std::vector<std::string_view> groups;
      for (const auto& g : found) groups.emplace_back(g.data(), g.size());
      std::string path = Expand(rule.replace, groups);
      if (path.empty()) path = "/";
      return HttpRoute{rule.port, std::move(path)};
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> RouteRegistry::RouteGrpc(std::string_view node,
                                                 std::string_view service) const {
  for (const auto& e : Snapshot()) {
    if (e->node_id != node) continue;
    for (const auto& rule : e->rules) {
      if (rule.protocol == reg::HTTP2 && RE2::FullMatch(service, *rule.match)) return rule.port;
    }
  }
  return std::nullopt;
}

common::Json RouteRegistry::ToJson() const {
  std::lock_guard lock(mu_);
  common::Json list = common::Json::array();
  for (const auto& e : entries_) list.push_back(e->json);
  return list;
}

}  // namespace standins::platform
