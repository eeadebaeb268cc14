// The peer's static configuration: the mapping "peer" under "p2p" of system.yaml, read once at
// start-up by Parse. Only a restart changes it; what the tracker may change at run time is the
// managed (dynamic) part of the configuration service (global/config/service.h).
//
//   auto config = Parse(ctx, home, *bootstrapLogger);
//   if (!config) return config.error();  // a Depotry URL that does not parse
//   int64_t port = (*config)->GetGrpcPort();
//
// Getters return the configured value, or the default while the value is empty: an empty text,
// 0 or false reads as the default (a "port: 0" serves on 8088). Folder defaults lie in the
// service home; a record without a home answers them with the empty text.
//
// Threads: the record has no lock. Every getter may run from any thread; the two setters are
// for the self-address resolution at start-up, which writes each once before the tasks that
// read them are started (starting a thread orders the write before its reads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "commons/sysenv/home/home.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::config::static_config {

// LogConfig gives the log level and the four log files (serviceLog is the application log).
class ClientConfig : public p2p::common::LogConfig {
 public:
  // Path of a file with the access service's root certificate in base64; empty: fetched from
  // the tracker.
  virtual std::string GetAccessRootCertificate() const = 0;
  // Depotry's base URL; default "http://<tracker URL with port 8081>/depotry".
  virtual std::string GetDepotryUrl() const = 0;
  // "<scheme>://<host[:port]>" of the Depotry URL, derived by Parse.
  virtual std::string GetDepotryUrlCore() const = 0;
  // Path and query of the Depotry URL ("/" when it has no path), derived by Parse.
  virtual std::string GetDepotryUrlExtension() const = 0;
  virtual std::string GetCertificatesFolderPath() const = 0;
  virtual bool GetForceTls() const = 0;
  // The port of the TLS gRPC server ("port").
  virtual int64_t GetGrpcPort() const = 0;
  // True: the HTTP front listens without TLS and proxied requests use "http".
  virtual bool GetHttp() const = 0;
  virtual int64_t GetHttpClientMaxConnections() const = 0;
  virtual int64_t GetHttpPort() const = 0;
  // The peer network's join key (hexadecimal). Never log it.
  virtual std::string GetJoinKey() const = 0;
  virtual int64_t GetMaximumMessageSizeMb() const = 0;
  virtual std::string GetParentGroup() const = 0;
  virtual bool GetProfilingEnabled() const = 0;
  virtual std::string GetSelfGroup() const = 0;
  // host:port; empty until the start-up resolved it.
  virtual std::string GetSelfGrpcAddress() const = 0;
  virtual std::string GetSelfHttpAddress() const = 0;
  virtual std::string GetStateFilePath() const = 0;
  virtual std::string GetTestFolderPath() const = 0;
  // The tracker's plain listener; default the tracker URL with port 8850.
  virtual std::string GetTrackerInitialConnectionUrl() const = 0;
  // host:port of the tracker, no scheme, a path may follow; default "localhost:8852".
  virtual std::string GetTrackerUrl() const = 0;
  virtual std::string GetWatchFolder() const = 0;
  // Start-up only (see the threads note above).
  virtual void SetSelfGrpcAddress(std::string address) = 0;
  virtual void SetSelfHttpAddress(std::string address) = 0;
};
// Shared: every configuration snapshot holds the one static record.
using ClientConfigPtr = std::shared_ptr<ClientConfig>;

// Reads the static configuration from the home's system.yaml and the TV_P2P_PEER_* variables.
// A strict check of the file only logs ("Error validating peer configuration ..."; any other
// top-level section of a shared system.yaml is reported too). A value that does not convert
// panics through the logger ("Error unmarshal peer configuration ..."); a Depotry URL that does
// not parse is returned as the parser's error. `home` must not be null.
commons::Result<ClientConfigPtr> Parse(const commons::Context& ctx,
                                       const commons::home::TarvosServiceHomePtr& home,
                                       commons::log::Logger& logger);

}  // namespace p2p::client::config::static_config
