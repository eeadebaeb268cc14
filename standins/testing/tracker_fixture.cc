#include "standins/testing/tracker_fixture.h"

#include <openssl/x509.h>

#include <initializer_list>
#include <set>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/common/pki.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {
std::string TrackerNode::self_address() const {
  return "localhost:" + std::to_string(options_.port);
}

commons::Status TrackerNode::Restart(TrackerNodeOptions options) {
  if (options.ferrant_port == 0) options.ferrant_port = options_.ferrant_port;
  if (options.port == 0) options.port = options_.port;
  if (options.insecure_port == 0) options.insecure_port = options_.insecure_port;
  if (options.internal_port == 0) options.internal_port = options_.internal_port;
  options = TrackerFixture::WithPorts(std::move(options));
  FerrantOptions ferrant = fixture_.FerrantOptionsFor(options);
  ferrant.keep_home = process_->options().keep_home;
  options_ = std::move(options);
  return process_->RestartWith(std::move(ferrant));
}

commons::Result<std::unique_ptr<TrackerFixture>> TrackerFixture::Start(
    TrackerFixtureOptions options) {
  std::unique_ptr<TrackerFixture> f(new TrackerFixture());
  auto key = TestTokenKey::Create();
  if (!key) return commons::Unexpected(key.error());
  f->token_key_ = std::move(*key);

  auto depotry = DepotrySim::Start({.user = options.depotry_user,
                                    .token_key_file = f->token_key_->key_file(),
                                    .registry = options.depotry_registry});
  if (!depotry) return commons::Unexpected(depotry.error());
  f->depotry_ = std::move(*depotry);

  PlatformSimOptions platform{.token_key_file = f->token_key_->key_file()};
  for (const auto& node : options.nodes) {
    platform.extra_args.insert(platform.extra_args.end(), {"--node", node});
  }
  platform.extra_args.insert(platform.extra_args.end(), {"--depotry", f->depotry_->base_url()});
  platform.extra_args.insert(platform.extra_args.end(), options.platform_args.begin(),
                             options.platform_args.end());
  auto sim = PlatformSim::Start(std::move(platform));
  if (!sim) return commons::Unexpected(sim.error());
  f->platform_ = std::move(*sim);
  return f;
}

TrackerFixture::~TrackerFixture() {
  nodes_.clear();
  platform_.reset();
  depotry_.reset();
}

TrackerNodeOptions TrackerFixture::WithPorts(TrackerNodeOptions options) {
  const std::initializer_list<uint16_t*> ports = {&options.ferrant_port, &options.port,
                                                  &options.insecure_port, &options.internal_port};
  std::set<uint16_t> taken;
  for (uint16_t* p : ports) {
    if (*p != 0) taken.insert(*p);
  }
  for (uint16_t* p : ports) {
    // Two calls may give the same port; each of a node's ports must differ.
    while (*p == 0) {
      uint16_t candidate = FreePort();
      if (taken.insert(candidate).second) *p = candidate;
    }
  }
  return options;
}

FerrantOptions TrackerFixture::FerrantOptionsFor(const TrackerNodeOptions& o) const {
  FerrantOptions f;
  f.depotry_base_url = depotry_->base_url();
  f.port = o.ferrant_port;
  f.router_enabled = true;
  f.router_enabled_text = o.router_enabled_text;
  f.router_port = std::to_string(platform_->router_port(o.node_id));
  f.join_key = platform_->join_key();
  f.depo_node_id = o.node_id;
  f.blob_store_type = o.blob_store_type;
  f.env = o.env;
  f.home_files = o.home_files;
  f.extra_yaml = o.extra_yaml;
  f.ferrant_yaml = commons::Sprintf(
      "p2p:\n"
      "  tracker:\n"
      "    enabled: %s\n"
      "    internal:\n"
      "      port: %d\n"
      "    port: %d\n"
      "    insecurePort: %d\n"
      "    selfAddress: localhost:%d\n"
      "    forceInsecureServer: %s\n"
      "    depotryUrl: %s\n",
      o.tracker_enabled ? "true" : "false", static_cast<int>(o.internal_port),
      static_cast<int>(o.port), static_cast<int>(o.insecure_port), static_cast<int>(o.port),
      o.force_insecure_server ? "true" : "false", o.depotry_url.value_or(depotry_->base_url()));
  f.ferrant_yaml += IndentLines(o.tracker_yaml, 4);
  f.ferrant_yaml += o.ferrant_yaml;
  return f;
}

commons::Result<TrackerNode*> TrackerFixture::StartNode(TrackerNodeOptions options) {
  if (platform_->router_port(options.node_id) == 0) {
    return commons::Unexpected(
        commons::Errorf("platform-sim has no router for node %q", options.node_id));
  }
  options = WithPorts(std::move(options));
  std::unique_ptr<TrackerNode> node(new TrackerNode(*this, options));
  auto process = FerrantProcess::Start(FerrantOptionsFor(options));
  if (!process) return commons::Unexpected(process.error());
  node->process_ = std::move(*process);
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

commons::Result<std::string> TrackerFixture::AdminToken() const {
  auto minted = platform_->MintToken({{"preset", "admin"}});
  if (!minted) return commons::Unexpected(minted.error());
  return (*minted)["token"].get<std::string>();
}

commons::Result<nlohmann::json> TrackerFixture::StoredRecord(std::string_view key) const {
  auto record = platform_->Store(key);
  if (!record) return commons::Unexpected(record.error());
  const std::string config = record->value("config", "");
  if (config.empty() || config == "null") return nlohmann::json(nullptr);
  auto parsed = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return commons::Unexpected(commons::Errorf("record %s is no JSON: %s", key, config));
  }
  return parsed;
}

commons::Status TrackerFixture::SeedRecord(std::string_view key, const nlohmann::json& config,
                                           int64_t revision) const {
  return platform_->SeedStore(key, {{"config", config.dump()}, {"revision", revision}});
}

commons::Result<std::string> TrackerFixture::CaPem() const {
  auto admin = platform_->Join();
  if (!admin) return commons::Unexpected(admin.error());
  auto reply = Fetch({.url = platform_->access_url() + "/api/v1/cert/ca",
                      .headers = {{"Authorization", "Bearer " + *admin}}});
  if (!reply) return commons::Unexpected(reply.error());
  if (reply->status != 200) {
    return commons::Unexpected(
        commons::Errorf("cert/ca: status %d: %s", static_cast<int>(reply->status), reply->body));
  }
  auto der =
      commons::crypto::primitives::Base64StdDecode(commons::stringutil::TrimSpace(reply->body));
  if (!der) return commons::Unexpected(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  common::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return commons::Unexpected(commons::Errorf("cert/ca: %s", common::OpenSslError()));
  return common::CertificatePem(cert.get());
}

void TrackerFixture::KeepHomes(bool keep) {
  for (auto& node : nodes_) node->process().KeepHome(keep);
}

}  // namespace standins::testing
