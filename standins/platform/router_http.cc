#include "standins/platform/router_http.h"

#include <chrono>
#include <cstdio>

#include "commons/base/format.h"
#include "platform/http/server.h"
#include "standins/platform/http_forward.h"

namespace standins::platform {

namespace {

namespace http = ::platform::http;

// The query as sent, with its "?"; empty when there is none.
std::string QueryOf(const http::Request& r) {
  const size_t q = r.Target().find('?');
  return q == std::string::npos ? std::string() : r.Target().substr(q);
}

}  // namespace

commons::Result<DepotryTarget> ParseDepotryBaseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return commons::Unexpected(commons::Errorf("--depotry must be an http:// URL, not %q", url));
  }
  url.remove_prefix(kScheme.size());
  DepotryTarget t;
  const size_t slash = url.find('/');
  t.authority = std::string(url.substr(0, slash));
  t.prefix = slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
  while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
  std::string_view hostport = t.authority;
  std::string_view port_text;
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return commons::Unexpected(commons::Errorf("--depotry: bad host in %q", t.authority));
    }
    t.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') {
        return commons::Unexpected(commons::Errorf("--depotry: bad host in %q", t.authority));
      }
      port_text = hostport.substr(close + 2);
    }
  } else {
    const size_t colon = hostport.rfind(':');
    t.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) {
        return commons::Unexpected(commons::Errorf("--depotry: bad port in %q", t.authority));
      }
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
      return commons::Unexpected(commons::Errorf("--depotry: bad port in %q", t.authority));
    }
    t.port = static_cast<uint16_t>(port);
  }
  if (t.host.empty()) return commons::Unexpected(commons::Errorf("--depotry: no host in %q", url));
  return t;
}

NodeHttp::NodeHttp(Sim& sim, const RouteRegistry& registry, std::string node,
                   std::optional<DepotryTarget> depotry, std::shared_ptr<http::Router> access,
                   std::function<bool(const std::string&)> known)
    : sim_(sim),
      registry_(registry),
      node_(std::move(node)),
      depotry_(std::move(depotry)),
      access_(std::move(access)),
      known_(std::move(known)) {}

void NodeHttp::Serve(http::Request& r, http::ResponseWriter& w) const {
  const std::string& path = r.RawPath();
  if (path.starts_with("/access/")) {
    access_->Serve(r, w);
    return;
  }
  if (path == "/depotry" || path.starts_with("/depotry/")) {
    ToDepotry(r, w, path.substr(std::string_view("/depotry").size()));
    return;
  }
  ByRules(r, w);
}

void NodeHttp::Answer(uint64_t seq, http::ResponseWriter& w, int status,
                      const std::string& text) const {
  // Journaled before the caller can see it.
  sim_.SetOutcome(seq, status);
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(status);
  (void)w.Write(text + "\n");
}

uint64_t NodeHttp::Journal(const http::Request& r, const std::string& route_to,
                           const std::string& upstream) const {
  CallRecord record;
  record.time = NowText();
  record.surface = "http-forward";
  record.method = r.Method();
  record.target = r.Target();
  for (const auto& [name, values] : r.Headers()) {
    for (const auto& v : values) record.headers.emplace_back(name, v);
  }
  record.node = node_;
  record.route_to = route_to;
  record.upstream = upstream;
  return sim_.Record(std::move(record), "");
}

void NodeHttp::ToDepotry(http::Request& r, http::ResponseWriter& w, const std::string& rest) const {
  if (!depotry_) {
    Answer(Journal(r, "", ""), w, 503, "no Depotry is configured for this router");
    return;
  }
  HttpTarget to{.hosts = {depotry_->host},
                .port = depotry_->port,
                .target = depotry_->prefix + (rest.empty() ? "/" : rest) + QueryOf(r),
                .host_header = depotry_->authority};
  const uint64_t seq = Journal(r, "", "http://" + depotry_->authority + to.target);
  sim_.forward_counters().Forwarded(node_, /*grpc=*/false);
  ForwardHttp(r, w, to, [&](int status) { sim_.SetOutcome(seq, status); });
}

void NodeHttp::ByRules(http::Request& r, http::ResponseWriter& w) const {
  const std::string route_to = r.HeaderValue("X-Tarvos-Route-To");
  const std::string target = route_to.empty() ? node_ : route_to;
  auto route = registry_.RouteHttp(target, r.RawPath());
  if (!route) {
    const uint64_t seq = Journal(r, target, "");
    if (route_to.empty()) {
      Answer(seq, w, 404, commons::Sprintf("node %q has no route for %s", node_, r.RawPath()));
    } else if (!known_(route_to)) {
      Answer(seq, w, 503, commons::Sprintf("node %q is unknown", route_to));
    } else {
      Answer(seq, w, 503, commons::Sprintf("node %q has no route for %s", route_to, r.RawPath()));
    }
    return;
  }
  HttpTarget to{.hosts = {"127.0.0.1", "::1"},
                .port = route->port,
                .target = route->path + QueryOf(r),
                .host_header = commons::Sprintf("127.0.0.1:%d", static_cast<int>(route->port))};
  auto fault = sim_.forward_faults().Take("http", target);
  const uint64_t seq =
      Journal(r, target, fault && fault->status != 0 ? "" : to.host_header + to.target);
  if (fault) {
    if (fault->delay_ms > 0) (void)r.Ctx().SleepFor(std::chrono::milliseconds(fault->delay_ms));
    if (fault->status != 0) {
      Answer(seq, w, fault->status, fault->message);
      return;
    }
  }
  sim_.forward_counters().Forwarded(node_, /*grpc=*/false);
  ForwardHttp(r, w, to, [&](int status) {
    sim_.SetOutcome(seq, status);
    if (status == 502) {
      std::fprintf(stderr, "platform-sim: node %s: forward to node %s (%s) failed\n", node_.c_str(),
                   target.c_str(), to.host_header.c_str());
    }
  });
}

}  // namespace standins::platform
