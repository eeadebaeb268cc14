// The ferrant program run as a child process for one test: a fresh product home in a temporary
// folder holding var/etc/system.yaml and (unless left out) the Depotry connection file, standard
// output and error captured in <home>/output.txt, killed by its pid when the object goes.
//
//   auto sim = DepotrySim::Start();
//   FerrantOptions options{.depotry_base_url = (*sim)->base_url()};
//   options.system_yaml += "  blobStoreType: fs\n";     // lines below "ferrant:"
//   auto f = FerrantProcess::Start(std::move(options));
//   ASSERT_TRUE(f) << f.error().message();
//   ASSERT_TRUE((*f)->WaitReady()) << (*f)->Output();
//   Fetch({.url = (*f)->base_url() + "/api/v1/ping"});
//
// Thread safety: one owner, as StandinProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace standins::testing {

// Where the build put the ferrant program.
std::string FerrantProgram();

// Each line of `lines` preceded by `depth` blanks, for YAML put under a section.
std::string IndentLines(std::string_view lines, size_t depth);

// A port on 127.0.0.1 that was free a moment ago, below the kernel's range for outgoing
// connections, so that only another explicit bind can take it before it is used, and that no
// other living test program has handed out lately.
uint16_t FreePort();

// A socket listening on 127.0.0.1 at a port the kernel chose, which holds the port until the
// object goes (a taken port for a test).
struct Listener {
  Listener();
  commons::osutil::UniqueFd fd;
  uint16_t port = 0;
};

// A port on 127.0.0.1 bound by a socket that never listens: a connection to it is refused for as
// long as the object lives, and no parallel test can start listening there (as it could on a
// FreePort) nor can an outgoing connection take it as its own port.
struct ClosedPort {
  ClosedPort();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  commons::osutil::UniqueFd fd;
  uint16_t port = 0;
};

struct FerrantOptions {
  std::string program = FerrantProgram();
  // Written as "baseUrl" of the connection file, with "accessToken" and "depoNodeId".
  std::string depotry_base_url{};
  std::string access_token = "sim-token";
  // Leave the connection file out (a test writes it later with WriteConnectionFile).
  bool no_connection_file = false;
  // 0: a free port is chosen.
  uint16_t port = 0;
  // 0: profiling off; else on, listening on this port.
  uint16_t profiling_port = 0;
  bool router_enabled = false;
  // Written as router.enabled instead of router_enabled's "true" or "false" when set.
  std::optional<std::string> router_enabled_text{};
  // Written, quoted, as router.entrypoints.internalPort when set.
  std::optional<std::string> router_port{};
  // The installation's join key as shared.security.joinKey; "" leaves it out (the key is then
  // read from var/etc/security/join.key, see WriteJoinKeyFile).
  std::string join_key{};
  // "depoNodeId" of the connection file.
  std::string depo_node_id = "node-1";
  std::string blob_store_type = "fs";
  std::string auth_provider = "None";
  int traffic_interval_secs = 1;
  // Appended under "ferrant:" of system.yaml, each line indented by two blanks; the lines above,
  // the port and profiling are already there, so these keys must not be repeated.
  std::string ferrant_yaml{};
  // Appended to system.yaml at the top level (other sections).
  std::string extra_yaml{};
  // Create <home>/var/data/ferrant/blobstore (the "fs" store's folder).
  bool make_blobstore = true;
  // Files written into the product home before each launch: a path relative to the home (its
  // folders are made) and the content.
  std::vector<std::pair<std::string, std::string>> home_files{};
  std::vector<std::pair<std::string, std::string>> env{};
  // Leave the home (logs, configuration, output) in place when the object goes, and name it on
  // standard error; a test sets it for a failure through KeepHome.
  bool keep_home = false;
};

class FerrantProcess {
 public:
  static commons::Result<std::unique_ptr<FerrantProcess>> Start(FerrantOptions options);

  ~FerrantProcess();
  FerrantProcess(const FerrantProcess&) = delete;
  FerrantProcess& operator=(const FerrantProcess&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path TxDir() const { return home_ / "var/data/ferrant/tx"; }
  std::filesystem::path BlobStoreDir() const { return home_ / "var/data/ferrant/blobstore"; }

  // Polls GET /api/v1/ping until it answers; an error when the process ended or time ran out.
  commons::Status WaitReady(std::chrono::seconds limit = std::chrono::seconds(60));
  // Polls a log file of var/log (the service log unless named) until it holds `text`; an error
  // (with that log) when time ran out or the process ended without writing it.
  commons::Status WaitForLog(std::string_view text,
                             std::chrono::seconds limit = std::chrono::seconds(60),
                             std::string_view log_file = kServiceLogFile);
  // The exit status (128 + signal when killed), or nullopt while it still runs after `limit`.
  // Once the process has ended, every later call gives the same status until a restart.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  void Kill();
  // Kills the program and starts it again over the same home and port, with `env` in place of
  // the options' environment.
  commons::Status Restart(std::vector<std::pair<std::string, std::string>> env = {});
  // Kills the program, writes system.yaml and the connection file anew from `options` and starts
  // it again over the same home. The port stays unless `options` names another.
  commons::Status RestartWith(FerrantOptions options);
  const FerrantOptions& options() const { return options_; }
  // Whether the destructor leaves the home in place (FerrantOptions::keep_home).
  void KeepHome(bool keep) { options_.keep_home = keep; }

  void WriteConnectionFile(std::string_view yaml);
  // var/etc/security/join.key, where the join key is read from when system.yaml has none.
  void WriteJoinKeyFile(std::string_view key);
  std::string Output() const;
  // The text of var/log/<file>; empty when there is none.
  std::string Log(std::string_view file) const;
  std::string ServiceLog() const;
  std::string TrafficLog() const;
  // The log of the tracker that the process hosts.
  std::string TrackerLog() const;

  static constexpr std::string_view kServiceLogFile = "ferrant-service.log";
  static constexpr std::string_view kTrackerLogFile = "tracker-service.log";

 private:
  FerrantProcess() = default;
  commons::Status WriteConfiguration();
  commons::Status Launch();

  FerrantOptions options_;
  std::filesystem::path home_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace standins::testing
