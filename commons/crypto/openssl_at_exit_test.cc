// A process whose detached threads are signing with OpenSSL when it exits, run as a child of this
// test (the same executable, told by the environment to be the child) many times over: every run
// must end at once and cleanly. With OpenSSL's own exit handler a run could hang in it, or a
// thread ending just after it lost its error state, which a leak check reports.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/task_group.h"
#include "commons/crypto/jws/jws.h"

extern char** environ;

namespace commons::crypto {
namespace {

constexpr const char* kChildVariable = "COMMONS_OPENSSL_EXIT_CHILD";

// The child: threads sign and linger for staggered moments, so some end while the process exits.
[[noreturn]] void ExitWhileThreadsSign() {
  const jws::HmacSecret secret(std::string(32, 'k'));
  (void)jws::SignHs256(R"({"alg":"HS256"})", "{}", secret);
  for (int i = 0; i < 16; ++i) {
    SpawnDetached([i, secret] {
      (void)jws::SignHs256(R"({"alg":"HS256"})", R"({"sub":"t"})", secret);
      std::this_thread::sleep_for(std::chrono::microseconds(900 + 15 * i));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

// Runs the child once; its wait status, or -1 when it had not ended after `limit` (then killed).
int RunChild(const std::string& filter, std::chrono::seconds limit) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {std::string(kChildVariable) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

TEST(OpenSslAtExitTest, AProcessExitsCleanlyWhileDetachedThreadsSign) {
  if (std::getenv(kChildVariable) != nullptr) ExitWhileThreadsSign();
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  for (int run = 0; run < 40; ++run) {
    const int status = RunChild(filter, std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "run " << run << " hung at exit";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << " ended with wait status " << status;
  }
}

}  // namespace
}  // namespace commons::crypto
