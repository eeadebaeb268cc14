#include "p2p/common/signals/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace p2p::common::signals {
namespace {

// Reads from `fd` until `want` appears or 20 s pass; returns everything read.
std::string ReadUntil(int fd, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

[[noreturn]] void Child(int in, int out) {
  RegisterStackDump();
  (void)!write(out, "ready\n", 6);
  char c;
  while (read(in, &c, 1) == 1) {
    if (c == '\n') (void)!write(out, "pong\n", 5);
  }
  _exit(0);
}

TEST(StackDumpTest, QuitSignalDumpsAndTheProcessGoesOn) {
  int toChild[2], fromChild[2], errOf[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  ASSERT_EQ(pipe(errOf), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(errOf[1], STDERR_FILENO);
    close(toChild[1]);
    close(fromChild[0]);
    close(errOf[0]);
    Child(toChild[0], fromChild[1]);
  }
  close(toChild[0]);
  close(fromChild[1]);
  close(errOf[1]);

  EXPECT_NE(ReadUntil(fromChild[0], "ready\n").find("ready"), std::string::npos);
  ASSERT_EQ(kill(pid, SIGQUIT), 0);
  std::string err = ReadUntil(errOf[0], "*** end\n\n");
  size_t head = err.find("=== received SIGQUIT ===\n");
  size_t end = err.find("\n*** end\n\n");
  EXPECT_NE(head, std::string::npos) << err;
  EXPECT_NE(end, std::string::npos) << err;
  EXPECT_LT(head, end);
  EXPECT_NE(err.find("threads: 2\n"), std::string::npos) << err;

  // Still alive and answering.
  ASSERT_EQ(write(toChild[1], "ping\n", 5), 5);
  EXPECT_NE(ReadUntil(fromChild[0], "pong\n").find("pong"), std::string::npos);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);

  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(toChild[1]);
  close(fromChild[0]);
  close(errOf[0]);
}

// A thread parked here is found in a dump by its return address inside this function.
__attribute__((noinline)) void ParkedInRead(int fd) {
  char c;
  (void)!read(fd, &c, 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

// Every thread's own stack is in the dump, not only the capturing thread's.
TEST(StackDumpTest, TheCaptureHoldsEveryThreadsUserStack) {
  int park[2];
  ASSERT_EQ(pipe(park), 0);
  std::atomic<pid_t> parkedTid{0};
  std::thread parked([&] {
    parkedTid = gettid();
    ParkedInRead(park[0]);
  });
  while (parkedTid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into read()

  const std::string dump = CaptureStacks();
  ASSERT_EQ(write(park[1], "x", 1), 1);
  parked.join();
  close(park[0]);
  close(park[1]);

  const std::string heading = "\nthread " + std::to_string(parkedTid.load()) + " ";
  const size_t at = dump.find(heading);
  ASSERT_NE(at, std::string::npos) << dump;
  const size_t next = dump.find("\nthread ", at + 1);
  const std::string section = dump.substr(at, next == std::string::npos ? next : next - at);
  // Frames end in "[0x<address>]"; one return address lies inside ParkedInRead.
  const auto begin = reinterpret_cast<uintptr_t>(&ParkedInRead);
  bool found = false;
  for (size_t open = section.find("[0x"); open != std::string::npos;
       open = section.find("[0x", open + 1)) {
    const uintptr_t address = std::stoull(section.substr(open + 3, 16), nullptr, 16);
    found = found || (address > begin && address < begin + 1024);
  }
  EXPECT_TRUE(found) << section;
  EXPECT_NE(dump.find("user stack (receiving thread):\n"), std::string::npos) << dump;
}

TEST(ThreadListTest, ListsTheCallingThread) {
  std::string list = ThreadList();
  EXPECT_EQ(list.rfind("threads: ", 0), 0u) << list;
  EXPECT_NE(list.find(std::to_string(gettid()) + " "), std::string::npos) << list;
}

}  // namespace
}  // namespace p2p::common::signals
