// The static configuration record behind static_config.h, its key table and the document shape
// it is read from ("p2p" -> "peer"). The builder of global/config fills the record directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/unmarshal.h"
#include "p2p/client/global/config/static/static_config.h"

namespace p2p::client::config::static_config {

using p2p::common::GenericLogConfigAdapter;

// Fields in the order of the configuration's key table.
class ClientConfigImpl final : public ClientConfig {
 public:
  std::string TrackerUrl;
  std::string TrackerInitialConnectionUrl;
  int64_t Port = 0;
  int64_t HttpPort = 0;
  std::string DepotryUrl;
  std::string SelfGroup;
  std::string ParentGroup;
  std::string AccessRootCertificate;
  std::string SelfGrpcAddress;
  std::string SelfHttpAddress;
  std::string WatchFolder;
  std::string StateFilePath;
  std::string CertificatesFolderPath;
  commons::home::TarvosServiceHomePtr Home;  // no key fills it
  std::string TestFolderPath;
  std::string JoinKey;
  std::string LogLevel;
  bool Http = false;
  GenericLogConfigAdapter ServiceLog;
  GenericLogConfigAdapter TrafficLog;
  GenericLogConfigAdapter RequestLog;
  GenericLogConfigAdapter MetricsLog;
  bool ForceTls = false;
  bool ProfilingEnabled = false;
  int64_t HttpClientMaxConnections = 0;
  int64_t MaximumMessageSizeMb = 0;
  std::string DepotryUrlCore;       // replaced by Parse
  std::string DepotryUrlExtension;  // replaced by Parse

  std::string GetAccessRootCertificate() const override;
  GenericLogConfigAdapter GetApplicationLogConfig() const override;
  std::string GetDepotryUrl() const override;
  std::string GetDepotryUrlCore() const override;
  std::string GetDepotryUrlExtension() const override;
  std::string GetCertificatesFolderPath() const override;
  bool GetForceTls() const override;
  int64_t GetGrpcPort() const override;
  bool GetHttp() const override;
  int64_t GetHttpClientMaxConnections() const override;
  int64_t GetHttpPort() const override;
  std::string GetJoinKey() const override;
  commons::log::LoggerLevel GetLogLevel() const override;
  int64_t GetMaximumMessageSizeMb() const override;
  GenericLogConfigAdapter GetMetricsLogConfig() const override;
  std::string GetParentGroup() const override;
  bool GetProfilingEnabled() const override;
  GenericLogConfigAdapter GetRequestLogConfig() const override;
  std::string GetSelfGroup() const override;
  std::string GetSelfGrpcAddress() const override;
  std::string GetSelfHttpAddress() const override;
  std::string GetStateFilePath() const override;
  std::string GetTestFolderPath() const override;
  std::string GetTrackerInitialConnectionUrl() const override;
  std::string GetTrackerUrl() const override;
  GenericLogConfigAdapter GetTrafficLogConfig() const override;
  std::string GetWatchFolder() const override;
  void SetSelfGrpcAddress(std::string address) override;
  void SetSelfHttpAddress(std::string address) override;
};

// The mapping "peer" of "p2p", and the document that holds it.
struct PeerYml {
  ClientConfigImpl Peer;  // "peer"
};
struct P2p {
  PeerYml P2P;  // "p2p"
};

// One table of keys drives both the loader's decoding and the strict check.
const commons::sysconfig::Binding<ClientConfigImpl>& ClientConfigImplBinding();
const commons::sysconfig::Binding<P2p>& P2pBinding();

// The tracker URL with its port replaced: unchanged without a ":"; otherwise the host, ":" and
// `port`, then "/" and whatever followed the first "/" after the old port.
std::string ReplacePort(std::string_view trackerUrl, std::string_view port);

}  // namespace p2p::client::config::static_config
