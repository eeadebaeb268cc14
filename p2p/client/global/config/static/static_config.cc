#include "p2p/client/global/config/static/static_config_impl.h"

#include <utility>

#include "commons/base/format.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "p2p/common/application/application.h"
#include "p2p/common/config/confutil.h"

namespace p2p::client::config::static_config {
namespace {

using commons::sysconfig::Binding;
using commons::sysconfig::Field;
using commons::sysconfig::Nested;

constexpr std::string_view kDefaultTrackerUrl = "localhost:8852";
constexpr std::string_view kDefaultGroup = "default-group";

std::string TextOr(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

int64_t NumberOr(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

// A folder default below one of the home's folders; empty without a home.
std::string InHome(const std::string& value, const commons::home::TarvosServiceHomePtr& home,
                   bool security, std::string_view name) {
  if (!value.empty()) return value;
  if (!home) return {};
  return (security ? home->SecurityDir() : home->DataDir()) + "/" + std::string(name);
}

}  // namespace

std::string ReplacePort(std::string_view trackerUrl, std::string_view port) {
  const size_t colon = trackerUrl.find(':');
  if (colon == std::string_view::npos) return std::string(trackerUrl);
  std::string out(trackerUrl.substr(0, colon));
  out += ':';
  out += port;
  const std::string_view rest = trackerUrl.substr(colon + 1);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    out += '/';
    out += rest.substr(slash + 1);
  }
  return out;
}

const Binding<ClientConfigImpl>& ClientConfigImplBinding() {
  using R = ClientConfigImpl;
  const auto& log = p2p::common::GenericLogConfigAdapterBinding();
  static const auto* binding = new Binding<R>{
      Field("trackerUrl", &R::TrackerUrl),
      Field("trackerInitialConnectionUrl", &R::TrackerInitialConnectionUrl),
      Field("port", &R::Port),
      Field("httpPort", &R::HttpPort),
      Field("depotryUrl", &R::DepotryUrl),
      Field("selfGroup", &R::SelfGroup),
      Field("parentGroup", &R::ParentGroup),
      Field("accessRootCertificate", &R::AccessRootCertificate),
      Field("selfGrpcAddress", &R::SelfGrpcAddress),
      Field("selfHttpAddress", &R::SelfHttpAddress),
      Field("watchFolder", &R::WatchFolder),
      Field("stateFilePath", &R::StateFilePath),
      Field("certificatesFolderPath", &R::CertificatesFolderPath),
      Field("testFolderPath", &R::TestFolderPath),
      Field("joinKey", &R::JoinKey),
      Field("logLevel", &R::LogLevel),
      Field("http", &R::Http),
      Nested("serviceLog", &R::ServiceLog, log),
      Nested("trafficLog", &R::TrafficLog, log),
      Nested("requestLog", &R::RequestLog, log),
      Nested("metricsLog", &R::MetricsLog, log),
      Field("forceTls", &R::ForceTls),
      Field("profilingEnabled", &R::ProfilingEnabled),
      Field("httpClientMaxConnections", &R::HttpClientMaxConnections),
      Field("maximumMessageSizeMb", &R::MaximumMessageSizeMb),
      Field("depotryUrlCore", &R::DepotryUrlCore),
      Field("depotryUrlExtension", &R::DepotryUrlExtension),
  };
  return *binding;
}

const Binding<P2p>& P2pBinding() {
  static const auto* peer =
      new Binding<PeerYml>{Nested("peer", &PeerYml::Peer, ClientConfigImplBinding())};
  static const auto* document = new Binding<P2p>{Nested("p2p", &P2p::P2P, *peer)};
  return *document;
}

commons::Result<ClientConfigPtr> Parse(const commons::Context& ctx,
                                       const commons::home::TarvosServiceHomePtr& home,
                                       commons::log::Logger& logger) {
  P2p document;
  const std::string file = home->SystemConfigFile();
  commons::sysconfig::HolderPtr holder = commons::sysconfig::Load(file);
  if (!holder) {
    // Load reports its file problems itself and always hands back a holder today.
    commons::Error err(commons::kinds::kInternal, "no configuration holder");
    logger.Panicfc(ctx, "Error loading peer configuration %+v", err);
    return commons::Unexpected(std::move(err));
  }

  P2p strict;
  if (auto s = p2p::common::config::ValidateYaml(file, &strict, P2pBinding()); !s) {
    logger.Errorfc(ctx, "Error validating peer configuration %+v", s.error());
  }

  if (auto s = holder->Unmarshal(&document, P2pBinding()); !s) {
    logger.Panicfc(ctx, "Error unmarshal peer configuration %+v", s.error());
    return commons::Unexpected(std::move(s).error());
  }

  auto record = std::make_shared<ClientConfigImpl>(std::move(document.P2P.Peer));
  const std::string url = record->GetDepotryUrl();
  auto core = p2p::common::application::GetDepotryUrlCore(url);
  if (!core) return commons::Unexpected(std::move(core).error());
  auto extension = p2p::common::application::GetDepotryUrlExtension(url);
  if (!extension) return commons::Unexpected(std::move(extension).error());
  record->DepotryUrlCore = std::move(*core);
  record->DepotryUrlExtension = std::move(*extension);
  record->Home = home;
  return ClientConfigPtr(std::move(record));
}

std::string ClientConfigImpl::GetAccessRootCertificate() const { return AccessRootCertificate; }
GenericLogConfigAdapter ClientConfigImpl::GetApplicationLogConfig() const { return ServiceLog; }
std::string ClientConfigImpl::GetDepotryUrl() const {
  if (!DepotryUrl.empty()) return DepotryUrl;
  return commons::Sprintf("http://%s/depotry", ReplacePort(GetTrackerUrl(), "8081"));
}
std::string ClientConfigImpl::GetDepotryUrlCore() const {
  if (!DepotryUrlCore.empty()) return DepotryUrlCore;
  return "http://" + ReplacePort(GetTrackerUrl(), "8081");
}
std::string ClientConfigImpl::GetDepotryUrlExtension() const {
  return TextOr(DepotryUrlExtension, "/depotry");
}
std::string ClientConfigImpl::GetCertificatesFolderPath() const {
  return InHome(CertificatesFolderPath, Home, true, "certificates");
}
bool ClientConfigImpl::GetForceTls() const { return ForceTls; }
int64_t ClientConfigImpl::GetGrpcPort() const { return NumberOr(Port, 8088); }
bool ClientConfigImpl::GetHttp() const { return Http; }
int64_t ClientConfigImpl::GetHttpClientMaxConnections() const {
  return NumberOr(HttpClientMaxConnections, 50);
}
int64_t ClientConfigImpl::GetHttpPort() const { return NumberOr(HttpPort, 8089); }
std::string ClientConfigImpl::GetJoinKey() const { return JoinKey; }
commons::log::LoggerLevel ClientConfigImpl::GetLogLevel() const { return TextOr(LogLevel, "info"); }
int64_t ClientConfigImpl::GetMaximumMessageSizeMb() const {
  return NumberOr(MaximumMessageSizeMb, 2000);
}
GenericLogConfigAdapter ClientConfigImpl::GetMetricsLogConfig() const { return MetricsLog; }
std::string ClientConfigImpl::GetParentGroup() const { return TextOr(ParentGroup, kDefaultGroup); }
bool ClientConfigImpl::GetProfilingEnabled() const { return ProfilingEnabled; }
GenericLogConfigAdapter ClientConfigImpl::GetRequestLogConfig() const { return RequestLog; }
std::string ClientConfigImpl::GetSelfGroup() const { return TextOr(SelfGroup, kDefaultGroup); }
std::string ClientConfigImpl::GetSelfGrpcAddress() const { return SelfGrpcAddress; }
std::string ClientConfigImpl::GetSelfHttpAddress() const { return SelfHttpAddress; }
std::string ClientConfigImpl::GetStateFilePath() const {
  return InHome(StateFilePath, Home, false, "state");
}
std::string ClientConfigImpl::GetTestFolderPath() const {
  return InHome(TestFolderPath, Home, false, "test");
}
std::string ClientConfigImpl::GetTrackerInitialConnectionUrl() const {
  if (!TrackerInitialConnectionUrl.empty()) return TrackerInitialConnectionUrl;
  return ReplacePort(GetTrackerUrl(), "8850");
}
std::string ClientConfigImpl::GetTrackerUrl() const {
  return TextOr(TrackerUrl, kDefaultTrackerUrl);
}
GenericLogConfigAdapter ClientConfigImpl::GetTrafficLogConfig() const { return TrafficLog; }
std::string ClientConfigImpl::GetWatchFolder() const {
  return InHome(WatchFolder, Home, false, "watch");
}
void ClientConfigImpl::SetSelfGrpcAddress(std::string address) {
  SelfGrpcAddress = std::move(address);
}
void ClientConfigImpl::SetSelfHttpAddress(std::string address) {
  SelfHttpAddress = std::move(address);
}

}  // namespace p2p::client::config::static_config
