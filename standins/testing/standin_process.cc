#include "standins/testing/standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {

namespace {

using commons::osutil::SysError;
using commons::osutil::UniqueFd;

constexpr std::string_view kListeningPrefix = "listening on 127.0.0.1:";

using Clock = std::chrono::steady_clock;

int RemainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to the first line end, or fails when the child closes its output or time runs out.
commons::Result<std::string> ReadFirstLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, RemainingMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return commons::Unexpected(SysError("poll", "", errno));
    if (ready == 0) {
      return commons::Unexpected(commons::Errorf("no first output line in time (read %q)", line));
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return commons::Unexpected(
          commons::Errorf("output closed before the first line (read %q)", line));
    }
    if (c == '\n') return line;
    line.push_back(c);
    if (line.size() > 4096)
      return commons::Unexpected(commons::Errorf("first output line too long"));
  }
}

commons::Result<uint16_t> ParseListeningLine(std::string_view line) {
  if (line.substr(0, kListeningPrefix.size()) != kListeningPrefix) {
    return commons::Unexpected(commons::Errorf("unexpected first line %q", std::string(line)));
  }
  std::string port_text(line.substr(kListeningPrefix.size()));
  char* end = nullptr;
  unsigned long bound = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || bound == 0 || bound > 65535) {
    return commons::Unexpected(commons::Errorf("bad port in %q", std::string(line)));
  }
  return static_cast<uint16_t>(bound);
}

std::string DescribeExit(pid_t pid) {
  // A program that closed its output is usually on its way out: give it a moment to end, so that
  // its exit code is reported rather than a race with it.
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && (r = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r != pid) return "still running";
  if (WIFEXITED(status)) return commons::Sprintf("exited with code %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return commons::Sprintf("killed by signal %d", WTERMSIG(status));
  return "ended";
}

}  // namespace

commons::Result<std::unique_ptr<StandinProcess>> StandinProcess::Start(StandinOptions options) {
  std::unique_ptr<StandinProcess> p(new StandinProcess(std::move(options)));
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return commons::Unexpected(SysError("mkdtemp", tmpl, errno));
  }
  p->root_ = tmpl;
  p->data_dir_ = p->root_ / "data";
  std::error_code ec;
  std::filesystem::create_directory(p->data_dir_, ec);
  if (ec) {
    return commons::Unexpected(
        commons::Errorf("create %s: %s", p->data_dir_.string(), ec.message()));
  }
  if (auto st = p->Launch(0); !st) return commons::Unexpected(st.error());
  return p;
}

StandinProcess::~StandinProcess() {
  Stop();
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void StandinProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

commons::Status StandinProcess::Restart() {
  Stop();
  return Launch(port_);
}

commons::Status StandinProcess::Launch(uint16_t port) {
  std::vector<std::string> args = {options_.program};
  std::vector<std::string> port_args =
      options_.port_args ? options_.port_args(port, data_dir_)
                         : std::vector<std::string>{"--port", std::to_string(port), "--data",
                                                    data_dir_.string()};
  args.insert(args.end(), port_args.begin(), port_args.end());
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return commons::Unexpected(SysError("pipe", "", errno));
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t parent = ::getpid();
  const auto deadline = Clock::now() + options_.start_timeout;

  pid_t pid = ::fork();
  if (pid < 0) return commons::Unexpected(SysError("fork", "", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (devnull) ::dup2(devnull.get(), STDIN_FILENO);
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  write_end.reset();
  devnull.reset();
  pid_ = pid;

  auto line = ReadFirstLine(read_end.get(), deadline);
  read_end.reset();
  auto fail = [&](const commons::Error& err) {
    std::string exit = DescribeExit(pid_);
    Stop();
    return commons::Unexpected(commons::Errorf("start %s (%s): %w", options_.program, exit, err));
  };
  if (!line) return fail(line.error());
  auto bound = options_.parse_first_line ? options_.parse_first_line(*line)
                                         : ParseListeningLine(*line);
  if (!bound) return fail(bound.error());
  first_line_ = std::move(*line);
  port_ = *bound;
  base_url_ = commons::Sprintf("http://127.0.0.1:%d", static_cast<int>(port_));

  // The line comes after listen(), so the first ping normally answers; retry only while the
  // deadline allows, in case a program prints before it is ready.
  std::string last_error;
  while (true) {
    auto reply = Fetch({.url = base_url_ + options_.ready_path, .timeout = std::chrono::seconds(5)});
    if (reply && reply->status == 200) return {};
    last_error = reply ? commons::Sprintf("status %d", static_cast<int>(reply->status))
                       : reply.error().message();
    if (RemainingMillis(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail(commons::Errorf("ping never answered: %s", last_error));
}

}  // namespace standins::testing
