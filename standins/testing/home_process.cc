#include "standins/testing/home_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commons/utils/osutil/fd.h"

namespace standins::testing {

commons::Result<pid_t> LaunchInHome(const HomeLaunch& launch) {
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return commons::Unexpected(commons::osutil::SysError("fork", "", errno));
  if (pid == 0) {
    // A crashed test leaves no program behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(127);
    if (launch.home.empty()) {
      ::unsetenv("TV_PRODUCT_HOME");
    } else {
      ::setenv("TV_PRODUCT_HOME", launch.home.c_str(), 1);
    }
    for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!launch.output.empty()) {
      FILE* f = std::fopen(launch.output.c_str(), "w");
      if (f != nullptr) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
    }
    ::execv(launch.program.c_str(), argv.data());
    std::_Exit(127);
  }
  return pid;
}

std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace standins::testing
