#include "standins/testing/depotry_sim.h"

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/testing/control_client.h"

namespace standins::testing {

std::string DepotrySimProgram() { return DEPOTRY_SIM_PROGRAM; }

commons::Result<std::unique_ptr<DepotrySim>> DepotrySim::Start(DepotrySimOptions options) {
  std::vector<std::string> args = {"--token", options.token, "--service-id", options.service_id};
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (!options.token_key_file.empty()) args.insert(args.end(), {"--token-key", options.token_key_file});
  if (!options.registry.empty()) args.insert(args.end(), {"--registry", options.registry});
  auto process = StandinProcess::Start({.program = options.program, .extra_args = std::move(args)});
  if (!process) return commons::Unexpected(process.error());
  return std::unique_ptr<DepotrySim>(new DepotrySim(std::move(*process), options.token));
}

std::string DepotrySim::Url(std::string_view target) const {
  return base_url() + std::string(target);
}

commons::Result<nlohmann::json> DepotrySim::GetJson(std::string_view target) const {
  return ControlGetJson(base_url(), target);
}

commons::Result<FetchResponse> DepotrySim::PostControl(std::string_view target,
                                                       std::string body) const {
  return ControlCall(base_url(), "POST", target, std::move(body));
}

commons::Result<nlohmann::json> DepotrySim::Journal() const { return GetJson("/_sim/journal"); }

commons::Result<nlohmann::json> DepotrySim::Counters() const { return GetJson("/_sim/counters"); }

commons::Result<uint64_t> DepotrySim::RouteCount(std::string_view route) const {
  auto counters = Counters();
  if (!counters) return commons::Unexpected(counters.error());
  auto routes = counters->find("routes");
  if (routes == counters->end() || !routes->is_object()) {
    return commons::Unexpected(commons::Errorf("counters without routes: %s", counters->dump()));
  }
  auto it = routes->find(std::string(route));
  if (it == routes->end()) return 0;
  if (!it->is_number_unsigned())
    return commons::Unexpected(commons::Errorf("bad count %s", it->dump()));
  return it->get<uint64_t>();
}

commons::Result<nlohmann::json> DepotrySim::Index() const { return GetJson("/_sim/index"); }

commons::Result<uint64_t> DepotrySim::AddFault(const nlohmann::ordered_json& fault) const {
  auto reply = PostControl("/_sim/faults", fault.dump());
  if (!reply) return commons::Unexpected(reply.error());
  auto j = ParseReplyJson(reply->body, "/_sim/faults");
  if (!j) return commons::Unexpected(j.error());
  auto id = j->find("id");
  if (id == j->end() || !id->is_number_unsigned()) {
    return commons::Unexpected(commons::Errorf("fault reply without id: %s", reply->body));
  }
  return id->get<uint64_t>();
}

commons::Status DepotrySim::Configure(const nlohmann::ordered_json& config) {
  auto reply = PostControl("/_sim/config", config.dump());
  if (!reply) return commons::Unexpected(reply.error());
  if (config.contains("token") && config["token"].is_string())
    token_ = config["token"].get<std::string>();
  return {};
}

commons::Status DepotrySim::Reset() const {
  auto reply = PostControl("/_sim/reset", "");
  if (!reply) return commons::Unexpected(reply.error());
  return {};
}

commons::Result<std::string> DepotrySim::PutBlob(std::string_view repo_path,
                                                 std::string_view bytes) const {
  std::string target(repo_path);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  auto reply = Fetch(
      {.method = "PUT", .url = Url(target), .headers = AuthHeaders(), .body = std::string(bytes)});
  if (!reply) return commons::Unexpected(reply.error());
  if (reply->status != 201) {
    return commons::Unexpected(commons::Errorf("PUT %s: status %d: %s", target,
                                               static_cast<int>(reply->status), reply->body));
  }
  auto j = ParseReplyJson(reply->body, target);
  if (!j) return commons::Unexpected(j.error());
  const nlohmann::json::json_pointer where("/checksums/sha256");
  if (!j->contains(where) || !(*j)[where].is_string()) {
    return commons::Unexpected(commons::Errorf("PUT %s: no checksum in %q", target, reply->body));
  }
  return (*j)[where].get<std::string>();
}

commons::Result<std::string> DepotrySim::DownloadToken(std::string_view repo_path,
                                                      int64_t expires_in_secs) const {
  HeaderList headers = AuthHeaders();
  headers.emplace_back("Content-Type", "application/json");
  auto reply = Fetch({.method = "POST",
                      .url = Url("/api/security/token/path"),
                      .headers = std::move(headers),
                      .body = nlohmann::json{{"path", repo_path}, {"expiresIn", expires_in_secs}}
                                  .dump()});
  if (!reply) return commons::Unexpected(reply.error());
  if (reply->status != 200) {
    return commons::Unexpected(commons::Errorf("download token for %s: status %d: %s", repo_path,
                                               static_cast<int>(reply->status), reply->body));
  }
  auto j = ParseReplyJson(reply->body, "/api/security/token/path");
  if (!j) return commons::Unexpected(j.error());
  if (!j->contains("token") || !(*j)["token"].is_string()) {
    return commons::Unexpected(commons::Errorf("download token: no token in %q", reply->body));
  }
  return (*j)["token"].get<std::string>();
}

std::optional<std::string> JournalHeader(const nlohmann::json& entry, std::string_view name) {
  auto it = entry.find("headers");
  if (it == entry.end() || !it->is_array()) return std::nullopt;
  for (const auto& h : *it) {
    if (commons::stringutil::EqualFoldAscii(h.value("name", ""), name)) {
      return h.value("value", "");
    }
  }
  return std::nullopt;
}

}  // namespace standins::testing
