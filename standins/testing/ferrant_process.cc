#include "standins/testing/ferrant_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "standins/testing/home_process.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binds `fd` to a port of 127.0.0.1 that the kernel chooses, and gives that port.
uint16_t BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Replaces `path` with `text` by a rename, so that a reader never sees half a file.
void ReplaceText(const fs::path& path, std::string_view text) {
  fs::path temp = path;
  temp += ".tmp";
  std::ofstream(temp) << text;
  std::error_code ec;
  fs::rename(temp, path, ec);
}

// Claims `port` for this process among all test programs of the machine, through a lock on a
// file of its own that the process holds until exit or until its most recent claims have moved
// on: two test programs running side by side would otherwise hand out the same free port, and
// the second child to bind it would fail. False when another living process holds the claim.
bool ClaimAcrossPrograms(uint16_t port) {
  // Far more than one test keeps in use at once, far fewer than the descriptor limit.
  constexpr size_t kHeld = 256;
  static std::mutex mu;
  static std::deque<commons::osutil::UniqueFd> held;
  static const std::string dir = [] {
    std::string d = "/tmp/depotry-test-ports-" + std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return true;  // no claims to be had: the bind check alone decides
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::lock_guard lock(mu);
  held.push_back(std::move(fd));
  if (held.size() > kHeld) held.pop_front();
  return true;
}

}  // namespace

std::string FerrantProgram() { return FERRANT_PROGRAM_PATH; }

std::string IndentLines(std::string_view lines, size_t depth) {
  std::string out;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string_view::npos) end = lines.size();
    out.append(depth, ' ');
    out += lines.substr(pos, end - pos);
    out += '\n';
    pos = end + 1;
  }
  return out;
}

uint16_t FreePort() {
  // A port the kernel hands out for port 0 lies in its ephemeral range, where any outgoing
  // connection of a parallel test may take it before the child binds it. Ports below that range
  // are never taken that way: pick one at random and keep it if it can be bound now.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr int kLowest = 10000;
  if (low - kLowest >= 1000) {
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint16_t port;
      {
        std::lock_guard lock(mu);
        port = static_cast<uint16_t>(std::uniform_int_distribution<int>(kLowest, low - 1)(rng));
      }
      commons::osutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(port);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ClaimAcrossPrograms(port)) {
        return port;
      }
    }
  }
  commons::osutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return BindLoopback(fd.get());
}

Listener::Listener()
    : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port(BindLoopback(fd.get())) {
  ::listen(fd.get(), 1);
}

ClosedPort::ClosedPort()
    : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port(BindLoopback(fd.get())) {}

commons::Result<std::unique_ptr<FerrantProcess>> FerrantProcess::Start(FerrantOptions options) {
  std::unique_ptr<FerrantProcess> p(new FerrantProcess());
  p->options_ = std::move(options);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrant-home-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return commons::Unexpected(commons::osutil::SysError("mkdtemp", tmpl, errno));
  }
  p->home_ = tmpl;
  if (auto written = p->WriteConfiguration(); !written) {
    return commons::Unexpected(written.error());
  }
  if (auto launched = p->Launch(); !launched) return commons::Unexpected(launched.error());
  return p;
}

commons::Status FerrantProcess::WriteConfiguration() {
  port_ = options_.port != 0 ? options_.port : port_ != 0 ? port_ : FreePort();
  std::error_code ec;
  fs::create_directories(home_ / "var/etc/ferrant", ec);
  if (options_.make_blobstore) fs::create_directories(BlobStoreDir(), ec);
  if (ec) return commons::Unexpected(commons::Errorf("create home: %s", ec.message()));

  const auto& o = options_;
  std::string routerEnabled = o.router_enabled_text ? *o.router_enabled_text
                              : o.router_enabled       ? std::string("true")
                                                       : std::string("false");
  std::ostringstream yaml;
  yaml << "router:\n  enabled: \"" << routerEnabled << "\"\n"
       << (o.router_port ? "  entrypoints:\n    internalPort: \"" + *o.router_port + "\"\n"
                         : std::string())
       << (o.join_key.empty() ? std::string()
                              : "shared:\n  security:\n    joinKey: \"" + o.join_key + "\"\n")
       << "ferrant:\n"
       << "  port: " << port_ << "\n"
       << "  profiling:\n"
       << (o.profiling_port != 0
               ? "    enabled: true\n    port: " + std::to_string(o.profiling_port) + "\n"
               : std::string("    enabled: false\n"))
       << "  authProvider: " << o.auth_provider << "\n"
       << "  blobStoreType: " << o.blob_store_type << "\n"
       << "  logging:\n    traffic:\n      intervalSecs: " << o.traffic_interval_secs << "\n"
       << IndentLines(o.ferrant_yaml, 2) << o.extra_yaml;
  ReplaceText(home_ / "var/etc/system.yaml", yaml.str());
  if (!o.no_connection_file) {
    WriteConnectionFile("baseUrl: " + o.depotry_base_url + "\naccessToken: " + o.access_token +
                        "\ndepoNodeId: " + o.depo_node_id + "\n");
  }
  for (const auto& [relative, content] : o.home_files) {
    const fs::path path = home_ / relative;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return commons::Unexpected(commons::Errorf("create %s: %s", path.string(), ec.message()));
    }
    ReplaceText(path, content);
  }
  return {};
}

commons::Status FerrantProcess::Launch() {
  exit_status_.reset();
  auto pid = LaunchInHome({.program = options_.program,
                           .home = home_,
                           .env = options_.env,
                           .output = home_ / "output.txt"});
  if (!pid) return commons::Unexpected(pid.error());
  pid_ = *pid;
  return {};
}

FerrantProcess::~FerrantProcess() {
  Kill();
  if (options_.keep_home) {
    std::fprintf(stderr, "ferrant home kept: %s\n", home_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
}

std::string FerrantProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FerrantProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  exit_status_ = 128 + SIGKILL;
}

commons::Status FerrantProcess::Restart(std::vector<std::pair<std::string, std::string>> env) {
  Kill();
  options_.env = std::move(env);
  return Launch();
}

commons::Status FerrantProcess::RestartWith(FerrantOptions options) {
  Kill();
  options_ = std::move(options);
  if (auto written = WriteConfiguration(); !written) return written;
  return Launch();
}

std::optional<int> FerrantProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_status_;
  if (auto status = WaitChild(pid_, limit)) {
    pid_ = -1;
    exit_status_ = status;
  }
  return pid_ <= 0 ? exit_status_ : std::nullopt;
}

commons::Status FerrantProcess::WaitReady(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = Fetch({.url = base_url() + "/api/v1/ping", .timeout = std::chrono::seconds(2)});
    if (got && got->status == 200) return {};
    if (auto code = WaitExit(std::chrono::milliseconds(0))) {
      return commons::Unexpected(commons::Errorf("ferrant exited with %d", *code));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return commons::Unexpected(commons::Errorf("ferrant not ready in time"));
}

commons::Status FerrantProcess::WaitForLog(std::string_view text, std::chrono::seconds limit,
                                           std::string_view log_file) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whether it ran before the read, so that a line written just before the exit still counts.
    const bool ended = WaitExit(std::chrono::milliseconds(0)).has_value();
    std::string log = Log(log_file);
    if (log.find(text) != std::string::npos) return {};
    if (ended) {
      return commons::Unexpected(commons::Errorf("ferrant exited with %d; no %q in %s:\n%s",
                                                 *exit_status_, text, log_file, log));
    }
    if (std::chrono::steady_clock::now() >= end) {
      return commons::Unexpected(commons::Errorf("no %q in %s:\n%s", text, log_file, log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FerrantProcess::WriteConnectionFile(std::string_view yaml) {
  ReplaceText(home_ / "var/etc/ferrant/ferrant.depotry.yaml", yaml);
}

void FerrantProcess::WriteJoinKeyFile(std::string_view key) {
  fs::path dir = home_ / "var/etc/security";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ReplaceText(dir / "join.key", std::string(key) + "\n");
}

std::string FerrantProcess::Output() const { return ReadText(home_ / "output.txt"); }
std::string FerrantProcess::Log(std::string_view file) const {
  return ReadText(home_ / "var/log" / file);
}
std::string FerrantProcess::ServiceLog() const { return Log(kServiceLogFile); }
std::string FerrantProcess::TrafficLog() const { return Log("ferrant-traffic.log"); }
std::string FerrantProcess::TrackerLog() const { return Log(kTrackerLogFile); }

}  // namespace standins::testing
