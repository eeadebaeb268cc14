// The peer program run as a child process for one test: a fresh product home in a temporary
// folder holding var/etc/system.yaml with the "p2p: peer:" mapping, standard output and error
// captured in <home>/output.txt, stopped by its pid.
//
//   PeerOptions options{.tracker_url = "localhost:" + std::to_string(tlsPort),
//                       .tracker_initial_url = "localhost:" + std::to_string(plainPort),
//                       .join_key = key};
//   auto peer = PeerProcess::Start(std::move(options));
//   ASSERT_TRUE(peer) << peer.error().message();
//   ASSERT_TRUE((*peer)->WaitReady()) << (*peer)->Output();
//   Fetch({.url = (*peer)->http_url() + "/api/v1/peer/ping"});
//   (*peer)->Signal(SIGTERM);
//   EXPECT_EQ((*peer)->WaitExit(std::chrono::seconds(30)), 0);
//
// The gRPC and HTTP ports are picked free at the start (or given) and named on "localhost" as
// the self addresses, so the certificate the tracker signs matches the name other peers dial.
//
// Thread safety: one owner, as FerrantProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"

namespace standins::testing {

// Where the build put the peer program.
std::string PeerProgram();

struct PeerOptions {
  std::string program = PeerProgram();
  std::vector<std::string> args{};
  std::string tracker_url{};
  std::string tracker_initial_url{};
  std::string join_key{};
  // "depotryUrl"; empty leaves it out.
  std::string depotry_url{};
  // 0: a free port is chosen.
  uint16_t grpc_port = 0;
  uint16_t http_port = 0;
  std::string log_level = "debug";
  // Lines appended under "p2p: peer:", each indented there; the keys above must not be repeated.
  std::string peer_yaml{};
  // Appended to system.yaml at the top level.
  std::string extra_yaml{};
  std::vector<std::pair<std::string, std::string>> env{};
  // Start without TV_PRODUCT_HOME in the environment.
  bool unset_home = false;
  // Leave the home in place when the object goes, and name it on standard error.
  bool keep_home = false;
};

class PeerProcess {
 public:
  static commons::Result<std::unique_ptr<PeerProcess>> Start(PeerOptions options);

  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  uint16_t grpc_port() const { return options_.grpc_port; }
  uint16_t http_port() const { return options_.http_port; }
  // "http://127.0.0.1:<httpPort>" (the peer serves plain HTTP: "http: true").
  std::string http_url() const;
  std::filesystem::path WatchFolder() const { return home_ / "var/data/peer/watch"; }
  std::filesystem::path CertificatesFolder() const { return home_ / "var/etc/security/certificates"; }

  // Polls the ping until it answers 200; an error when the process ended or time ran out.
  commons::Status WaitReady(std::chrono::seconds limit = std::chrono::seconds(60));
  // Polls the service log (or `log_file` of var/log) until it holds `text`.
  commons::Status WaitForLog(std::string_view text,
                             std::chrono::seconds limit = std::chrono::seconds(60),
                             std::string_view log_file = kServiceLogFile);
  // The exit status (128 + signal when killed), or none while it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  void Signal(int signal);
  // SIGKILL and reap.
  void Kill();
  // SIGTERM, waits up to `limit` for the exit (then kills), starts again over the same home.
  commons::Status Restart(std::chrono::seconds limit = std::chrono::seconds(30));
  void KeepHome(bool keep) { options_.keep_home = keep; }

  std::string Output() const;
  std::string Log(std::string_view file) const;
  std::string ServiceLog() const { return Log(kServiceLogFile); }

  static constexpr std::string_view kServiceLogFile = "peer-service.log";

 private:
  PeerProcess() = default;
  commons::Status WriteConfiguration();
  commons::Status Launch();

  PeerOptions options_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace standins::testing
