#include "standins/testing/peer_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/home_process.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadPeerText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string PeerProgram() { return PEER_PROGRAM_PATH; }

commons::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(PeerOptions options) {
  std::unique_ptr<PeerProcess> p(new PeerProcess());
  p->options_ = std::move(options);
  if (p->options_.grpc_port == 0) p->options_.grpc_port = FreePort();
  if (p->options_.http_port == 0) p->options_.http_port = FreePort();
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/peer-home-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return commons::Unexpected(commons::osutil::SysError("mkdtemp", tmpl, errno));
  }
  p->home_ = tmpl;
  if (auto written = p->WriteConfiguration(); !written) return commons::Unexpected(written.error());
  if (auto launched = p->Launch(); !launched) return commons::Unexpected(launched.error());
  return p;
}

commons::Status PeerProcess::WriteConfiguration() {
  std::error_code ec;
  fs::create_directories(home_ / "var/etc", ec);
  if (ec) return commons::Unexpected(commons::Errorf("create %s: %s", home_.string(), ec.message()));
  const PeerOptions& o = options_;
  const std::string grpc = std::to_string(o.grpc_port);
  const std::string http = std::to_string(o.http_port);
  std::ostringstream peer;
  peer << "trackerUrl: " << o.tracker_url << "\n"
       << "trackerInitialConnectionUrl: " << o.tracker_initial_url << "\n"
       << "joinKey: \"" << o.join_key << "\"\n"
       << "port: " << grpc << "\n"
       << "httpPort: " << http << "\n"
       << "selfGrpcAddress: localhost:" << grpc << "\n"
       << "selfHttpAddress: localhost:" << http << "\n"
       << "http: true\n"
       << "logLevel: " << o.log_level << "\n";
  if (!o.depotry_url.empty()) peer << "depotryUrl: " << o.depotry_url << "\n";
  peer << o.peer_yaml;
  std::ofstream(home_ / "var/etc/system.yaml")
      << "p2p:\n  peer:\n" << IndentLines(peer.str(), 4) << o.extra_yaml;
  return {};
}

commons::Status PeerProcess::Launch() {
  exit_status_.reset();
  auto pid = LaunchInHome({.program = options_.program,
                           .args = options_.args,
                           .home = options_.unset_home ? fs::path() : home_,
                           .env = options_.env,
                           .output = home_ / "output.txt"});
  if (!pid) return commons::Unexpected(pid.error());
  pid_ = *pid;
  return {};
}

PeerProcess::~PeerProcess() {
  Kill();
  if (options_.keep_home) {
    std::fprintf(stderr, "peer home kept: %s\n", home_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

std::string PeerProcess::http_url() const {
  return "http://127.0.0.1:" + std::to_string(options_.http_port);
}

void PeerProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void PeerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  exit_status_ = 128 + SIGKILL;
}

std::optional<int> PeerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_status_;
  if (auto status = WaitChild(pid_, limit)) {
    pid_ = -1;
    exit_status_ = status;
  }
  return pid_ <= 0 ? exit_status_ : std::nullopt;
}

commons::Status PeerProcess::Restart(std::chrono::seconds limit) {
  Signal(SIGTERM);
  if (!WaitExit(limit)) Kill();
  return Launch();
}

commons::Status PeerProcess::WaitReady(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = Fetch({.url = http_url() + "/api/v1/peer/ping", .timeout = std::chrono::seconds(2)});
    if (got && got->status == 200) return {};
    if (auto code = WaitExit(std::chrono::milliseconds(0))) {
      return commons::Unexpected(commons::Errorf("peer exited with %d", *code));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return commons::Unexpected(commons::Errorf("peer not ready in time"));
}

commons::Status PeerProcess::WaitForLog(std::string_view text, std::chrono::seconds limit,
                                        std::string_view log_file) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whether it ran before the read, so that a line written just before the exit still counts.
    const bool ended = WaitExit(std::chrono::milliseconds(0)).has_value();
    std::string log = Log(log_file);
    if (log.find(text) != std::string::npos) return {};
    if (ended) {
      return commons::Unexpected(commons::Errorf("peer exited with %d; no %q in %s", *exit_status_,
                                                 text, log_file));
    }
    if (std::chrono::steady_clock::now() >= end) {
      return commons::Unexpected(commons::Errorf("no %q in %s in time", text, log_file));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string PeerProcess::Output() const { return ReadPeerText(home_ / "output.txt"); }

std::string PeerProcess::Log(std::string_view file) const {
  return ReadPeerText(home_ / "var/log" / std::string(file));
}

}  // namespace standins::testing
