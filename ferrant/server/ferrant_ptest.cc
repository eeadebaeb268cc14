// The ferrant program against depotry-sim: start-up to serving, and a taken port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"

namespace ferrant::server {
namespace {

namespace fs = std::filesystem;
using standins::testing::DepotrySim;
using standins::testing::Fetch;
using standins::testing::FetchRequest;

// A listening socket on 127.0.0.1 at a port the kernel chose; closed on destruction.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

uint16_t FreePort() { return Listener().port; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FerrantProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    home_ = fs::temp_directory_path() /
            ("ferrant-ptest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "var/etc/ferrant");
    std::ofstream(home_ / "var/etc/ferrant/ferrant.depotry.yaml")
        << "baseUrl: " << sim_->base_url() << "\naccessToken: sim-token\ndepoNodeId: node-1\n";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  void WriteSystemYaml(uint16_t port, std::string router = "\"false\"",
                       std::string profiling = "    enabled: false\n") {
    std::ofstream(home_ / "var/etc/system.yaml")
        << "router:\n  enabled: " << router << "\nferrant:\n  port: " << port << "\n  profiling:\n"
        << profiling;
  }

  void Launch() {
    fs::path out = home_ / "output.txt";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("TV_PRODUCT_HOME", home_.c_str(), 1);
      FILE* f = std::fopen(out.c_str(), "w");
      if (f != nullptr) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
      ::execl(FERRANT_PROGRAM, FERRANT_PROGRAM, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }

  // The exit status, or -1 when the process still runs after `limit`.
  int WaitExit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  std::string Output() { return ReadFile(home_ / "output.txt"); }
  std::string ServiceLog() { return ReadFile(home_ / "var/log/ferrant-service.log"); }

  std::unique_ptr<DepotrySim> sim_;
  fs::path home_;
  pid_t pid_ = -1;
};

TEST_F(FerrantProcessTest, ServesPingAndNamesItsOwnServiceId) {
  uint16_t port = FreePort();
  WriteSystemYaml(port);
  Launch();

  bool ready = false;
  standins::testing::FetchResponse reply;
  for (int i = 0; i < 300 && !ready; ++i) {
    auto got =
        Fetch(FetchRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/ping",
                           .timeout = std::chrono::milliseconds(2000)});
    if (got) {
      reply = *got;
      ready = true;
    } else {
      ASSERT_EQ(WaitExit(std::chrono::seconds(0)), -1) << Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(ready) << Output();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");

  std::string log = ServiceLog();
  EXPECT_NE(log.find("ferrant service id: tvmove@sim-node"), std::string::npos) << log;
  EXPECT_NE(log.find("Ferrant listening on localhost:" + std::to_string(port)), std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(home_ / "var/data/ferrant/tx"));
  EXPECT_EQ(fs::status(home_ / "var/data/ferrant/tx").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(FerrantProcessTest, TakenPortEndsTheProcessWithStatusOne) {
  Listener taken;
  WriteSystemYaml(taken.port);
  Launch();

  EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 1) << Output();
  std::string log = ServiceLog();
  // The start-up ran to the end; only serving failed.
  size_t listening = log.find("Ferrant listening on localhost:" + std::to_string(taken.port));
  size_t fatal = log.find("[FATAL]");
  EXPECT_NE(listening, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_GT(fatal, listening);
  EXPECT_NE(log.find(std::to_string(taken.port), fatal), std::string::npos) << log;
}

TEST_F(FerrantProcessTest, ProfilingServesWhatTheProcessCanReport) {
  uint16_t port = FreePort();
  uint16_t profiling = FreePort();
  WriteSystemYaml(port, "\"false\"",
                  "    enabled: true\n    port: " + std::to_string(profiling) + "\n");
  Launch();
  auto get = [&](std::string path) {
    for (int i = 0; i < 300; ++i) {
      auto got = Fetch(FetchRequest{.url = "http://127.0.0.1:" + std::to_string(profiling) + path,
                                    .timeout = std::chrono::milliseconds(2000)});
      if (got) return *got;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no answer on " << path << "\n" << Output();
    return standins::testing::FetchResponse{};
  };
  EXPECT_EQ(get("/pprof/").status, 200);
  auto cmdline = get("/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("ferrant"), std::string::npos);
  auto heap = get("/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("in use: "), std::string::npos) << heap.body;
  auto threads = get("/pprof/goroutine");
  EXPECT_EQ(threads.status, 200);
  EXPECT_NE(threads.body.find(std::to_string(pid_) + " ferrant "), std::string::npos)
      << threads.body;
  EXPECT_EQ(get("/pprof/profile").status, 501);
}

// Each of these must stop the start-up rather than let the process run without what it needs.
TEST_F(FerrantProcessTest, FatalStartUpsExitWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(FerrantProcessTest&)> prepare;
    std::string message;
  } cases[] = {
      {"taken profiling port",
       [](FerrantProcessTest& t) {
         static Listener taken;
         t.WriteSystemYaml(FreePort(), "\"false\"",
                           "    enabled: true\n    port: " + std::to_string(taken.port) + "\n");
       },
       "Profiling listener failed"},
      {"router enabled", [](FerrantProcessTest& t) { t.WriteSystemYaml(FreePort(), "\"true\""); },
       "router registration is not built yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_ / "var/log/ferrant-service.log");
    c.prepare(*this);
    Launch();
    EXPECT_EQ(WaitExit(std::chrono::seconds(60)), 1) << Output();
    std::string log = ServiceLog();
    EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ferrant::server
