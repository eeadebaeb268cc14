#include "standins/depotry/sim_registry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/io/reader.h"
#include "commons/utils/osutil/fd.h"
#include "platform/curl/transfer.h"
#include "standins/depotry/sim_util.h"

namespace standins::depotry {
namespace {

namespace primitives = commons::crypto::primitives;
using commons::http::header::Header;

constexpr int64_t kRegistryTokenSeconds = 3600;

// A registry path as the upstream registry names it ("/v2/...").
struct Upstream {
  std::string path;
  bool ok = false;
};

Upstream UpstreamPath(std::string_view path) {
  static constexpr std::string_view kDockerApi = "/api/docker/";
  if (path == "/v2" || path.starts_with("/v2/")) return {std::string(path), true};
  if (!path.starts_with(kDockerApi)) return {};
  std::string_view rest = path.substr(kDockerApi.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  std::string_view key = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash);  // "/v2..."
  if (tail == "/v2" || tail == "/v2/") return {"/v2/", true};
  if (tail == "/v2/token") return {"/v2/token", true};
  if (!tail.starts_with("/v2/")) return {};
  return {"/v2/" + std::string(key) + "/" + std::string(tail.substr(4)), true};
}

bool IsBase(std::string_view upstream) { return upstream == "/v2" || upstream == "/v2/"; }

bool IsP2P(std::string_view upstream) {
  return upstream.ends_with("/p2p") && upstream.find("/manifests/") != std::string_view::npos;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base(const RegistryRequest& req) {
  std::string base = req.headers.Get("X-Tarvos-Override-Base-Url");
  if (base.empty()) base = "http://" + req.headers.Get("Host");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Reply Challenge(const RegistryRequest& req) {
  Reply r = JsonReply(401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
  r.headers.emplace_back("Www-Authenticate", commons::Sprintf(
                                                 "Bearer realm=\"%s/v2/token\",service=\"depotry-sim\"",
                                                 Base(req)));
  r.headers.emplace_back("Docker-Distribution-Api-Version", "registry/2.0");
  return r;
}

// One exchange with the upstream registry, its body read whole.
struct UpstreamReply {
  int status = 0;
  Header headers;
  std::string body;
};

commons::Result<UpstreamReply> Call(const std::string& registry_url, const std::string& method,
                                    const std::string& path_and_query, Header headers,
                                    std::string body) {
  platform::curl::TransportSettings settings;
  settings.stall_period = std::chrono::seconds(30);
  settings.connect_timeout = std::chrono::milliseconds(10'000);
  platform::curl::Exchange ex;
  ex.method = method;
  ex.url = registry_url + path_and_query;
  ex.headers = std::move(headers);
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") {
    ex.content_length = static_cast<int64_t>(body.size());
    ex.body = std::make_unique<commons::io::StringReader>(std::move(body));
  }
  auto sent = platform::curl::Send(settings, nullptr, std::move(ex));
  if (!sent) return commons::Unexpected(sent.error());
  UpstreamReply out;
  out.status = sent->status;
  out.headers = std::move(sent->headers);
  if (method != "HEAD") {
    auto read = commons::io::ReadAll(*sent->body);
    if (!read) return commons::Unexpected(read.error());
    out.body = std::move(*read);
  }
  sent->body->Close();
  return out;
}

// The request's headers as the upstream registry should see them.
Header UpstreamHeaders(const Header& in) {
  Header out;
  for (const auto& [name, values] : in) {
    if (name == "Authorization" || name == "Host" || name == "Content-Length" ||
        name == "Transfer-Encoding" || name == "Connection" || name == "Accept-Encoding" ||
        name == "X-Tarvos-Override-Base-Url" || name == "Expect") {
      continue;
    }
    for (const auto& v : values) out.Add(name, v);
  }
  return out;
}

// Upstream's answer as the sim's: status, headers (Locations rebuilt on the base) and body.
Reply Relayed(const RegistryRequest& req, const std::string& registry_url, UpstreamReply up) {
  Reply r;
  r.status = up.status;
  r.body = std::move(up.body);
  r.content_type = up.headers.Get("Content-Type");
  for (const auto& [name, values] : up.headers) {
    if (name == "Content-Type" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Connection" || name == "Keep-Alive" || name == "Server" || name == "Date") {
      continue;
    }
    for (const auto& v : values) {
      std::string value = v;
      if (name == "Location") {
        if (value.starts_with(registry_url)) value = value.substr(registry_url.size());
        if (value.starts_with("/")) value = Base(req) + value;
      }
      r.headers.emplace_back(name, value);
    }
  }
  return r;
}

// Copies one blob of `repository` into the blob store unless indexed; its repository path.
commons::Result<std::string> CopyBlob(SimState& state, const std::string& registry_url,
                                      const std::string& repository, const std::string& digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) {
    return commons::Unexpected(commons::Errorf("unsupported digest %q", digest));
  }
  const std::string hex = digest.substr(7);
  const std::string path = repository + "/sha256__" + hex;
  if (state.Lookup(path)) return path;
  auto blob = Call(registry_url, "GET", "/v2/" + repository + "/blobs/" + digest, Header(), "");
  if (!blob) return commons::Unexpected(blob.error());
  if (blob->status != 200) {
    return commons::Unexpected(commons::Errorf("blob %s: status %d", digest, blob->status));
  }
  if (primitives::Sha256Hex(blob->body) != hex) {
    return commons::Unexpected(commons::Errorf("blob %s: digest mismatch", digest));
  }
  std::string tmpl = state.UploadTemplate().string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return commons::Unexpected(commons::Errorf("create blob file failed"));
  commons::osutil::UniqueFd file(fd);
  auto written = commons::io::WriteAll(file.get(), blob->body, "blob");
  file = commons::osutil::UniqueFd();
  std::error_code ec;
  if (written) std::filesystem::rename(tmpl, state.BlobPath(hex), ec);
  if (!written || ec) {
    ::unlink(tmpl.c_str());
    return commons::Unexpected(commons::Errorf("store blob %s failed", digest));
  }
  if (auto st = state.Record(path, hex); !st) return commons::Unexpected(st.error());
  return path;
}

Reply AnswerP2P(SimState& state, const std::string& registry_url, const RegistryRequest& req,
                const std::string& upstream, const std::string& caller) {
  const std::string manifest_path = upstream.substr(0, upstream.size() - 4);
  Header headers;
  if (auto accept = req.headers.Values("Accept"); !accept.empty()) {
    for (const auto& v : accept) headers.Add("Accept", v);
  }
  auto up = Call(registry_url, "GET", manifest_path, headers, "");
  if (!up) return Text(502, up.error().message());
  if (up->status != 200) return Relayed(req, registry_url, std::move(*up));
  const std::string repository =
      manifest_path.substr(4, manifest_path.find("/manifests/") - 4);
  nlohmann::json manifest = nlohmann::json::parse(up->body, nullptr, false);
  if (!manifest.is_object()) return Text(502, "the registry's manifest is not a JSON object");
  std::vector<std::string> digests;
  if (manifest.contains("config") && manifest["config"].is_object()) {
    digests.push_back(manifest["config"].value("digest", ""));
  }
  if (manifest.contains("layers") && manifest["layers"].is_array()) {
    for (const auto& layer : manifest["layers"]) {
      if (layer.is_object()) digests.push_back(layer.value("digest", ""));
    }
  }
  std::vector<std::string> paths;
  std::string valid_for;
  for (const std::string& digest : digests) {
    auto path = CopyBlob(state, registry_url, repository, digest);
    if (!path) return Text(502, path.error().message());
    if (!valid_for.empty()) valid_for += ";";
    valid_for += *path;
    paths.push_back(*path);
  }
  auto token = state.tokens().Mint(caller, paths, kRegistryTokenSeconds, Now());
  if (!token) return Text(500, token.error().message());
  Reply r = JsonReply(200, nlohmann::json{{"ManifestV2", primitives::Base64StdEncode(up->body)},
                                          {"Token", *token},
                                          {"ValidFor", valid_for}}
                               .dump());
  r.content_type = up->headers.Get("Content-Type");
  if (auto digest = up->headers.Get("Docker-Content-Digest"); !digest.empty()) {
    r.headers.emplace_back("Docker-Content-Digest", digest);
  }
  return r;
}

}  // namespace

std::optional<std::string_view> RegistryRouteName(std::string_view path) {
  Upstream up = UpstreamPath(path);
  if (!up.ok) return std::nullopt;
  if (IsBase(up.path)) return "registry_base";
  if (up.path == "/v2/token") return "registry_token";
  if (IsP2P(up.path)) return "registry_p2p";
  return "registry_relay";
}

Reply AnswerRegistry(SimState& state, const std::string& registry_url, const RegistryRequest& req) {
  Upstream up = UpstreamPath(req.path);
  if (!up.ok) return Text(404, "not found");
  const std::string authorization = req.headers.Get("Authorization");
  if (up.path == "/v2/token") {
    if (req.method != "GET" || !authorization.starts_with("Basic ")) return Text(401, "unauthorized");
    auto caller = state.TokenCaller(authorization, Now());
    if (!caller) return Text(401, "unauthorized");
    auto token = state.tokens().Mint(*caller, std::vector<std::string>{}, kRegistryTokenSeconds, Now());
    if (!token) return Text(500, token.error().message());
    return JsonReply(200, nlohmann::json{{"token", *token}}.dump());
  }
  auto caller = state.TokenCaller(authorization, Now());
  if (!caller) return Challenge(req);
  if (IsBase(up.path)) {
    Reply r = JsonReply(200, "{}");
    r.headers.emplace_back("Docker-Distribution-Api-Version", "registry/2.0");
    return r;
  }
  if (registry_url.empty()) return Text(404, "no registry behind this depotry-sim");
  if (IsP2P(up.path) && req.method == "GET") {
    return AnswerP2P(state, registry_url, req, up.path, *caller);
  }
  auto relayed = Call(registry_url, req.method,
                      req.query.empty() ? up.path : up.path + "?" + req.query,
                      UpstreamHeaders(req.headers), req.body);
  if (!relayed) return Text(502, relayed.error().message());
  return Relayed(req, registry_url, std::move(*relayed));
}

}  // namespace standins::depotry
