// The ferrant program against depotry-sim: start-up to serving, and a taken port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/testing/client.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/http_fetch.h"

namespace ferrant::server {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::RawConn;
using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using standins::testing::Fetch;
using standins::testing::FetchRequest;
using standins::testing::FreePort;
using standins::testing::Listener;
using namespace std::chrono_literals;

class FerrantProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto sim = DepotrySim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }

  // Starts the program with `options` against the stand-in.
  std::unique_ptr<FerrantProcess> Launch(FerrantOptions options = {}) {
    options.depotry_base_url = sim_->base_url();
    auto f = FerrantProcess::Start(std::move(options));
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  std::unique_ptr<DepotrySim> sim_;
};

TEST_F(FerrantProcessTest, ServesPingAndNamesItsOwnServiceId) {
  auto f = Launch();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  auto reply = Fetch(FetchRequest{.url = f->base_url() + "/api/v1/ping", .timeout = 2000ms});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK");

  std::string log = f->ServiceLog();
  EXPECT_NE(log.find("ferrant service id: tvmove@sim-node"), std::string::npos) << log;
  EXPECT_NE(log.find("Ferrant listening on localhost:" + std::to_string(f->port())),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(f->TxDir()));
  EXPECT_EQ(fs::status(f->TxDir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FerrantProcessTest, TakenPortEndsTheProcessWithStatusOne) {
  Listener taken;
  auto f = Launch({.port = taken.port});
  ASSERT_TRUE(f);

  EXPECT_EQ(f->WaitExit(60s), 1) << f->Output();
  std::string log = f->ServiceLog();
  // The start-up ran to the end; only serving failed.
  size_t listening = log.find("Ferrant listening on localhost:" + std::to_string(taken.port));
  size_t fatal = log.find("[FATAL]");
  EXPECT_NE(listening, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_GT(fatal, listening);
  EXPECT_NE(log.find(std::to_string(taken.port), fatal), std::string::npos) << log;
}

TEST_F(FerrantProcessTest, ProfilingServesWhatTheProcessCanReport) {
  uint16_t profiling = FreePort();
  auto f = Launch({.profiling_port = profiling});
  ASSERT_TRUE(f);
  auto get = [&](std::string path) {
    for (int i = 0; i < 300; ++i) {
      auto got = Fetch(FetchRequest{.url = "http://127.0.0.1:" + std::to_string(profiling) + path,
                                    .timeout = 2000ms});
      if (got) return *got;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no answer on " << path << "\n" << f->Output();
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
  EXPECT_NE(threads.body.find(std::to_string(f->pid()) + " ferrant "), std::string::npos)
      << threads.body;
  EXPECT_EQ(get("/pprof/profile").status, 501);
  std::string log = f->ServiceLog();
  EXPECT_NE(log.find("registering profiling endpoints: localhost:" + std::to_string(profiling)),
            std::string::npos)
      << log;
}

TEST_F(FerrantProcessTest, HttpLimitsComeFromTheSettings) {
  FerrantOptions options;
  options.ferrant_yaml = "http:\n  maxConnections: 1\n  idleTimeoutSecs: 2\n";
  auto f = Launch(std::move(options));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  auto dial = [&] {
    auto conn = RawConn::Dial(f->port());
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  };

  // A request whose head is still coming fills the cap: a second connection is not served.
  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send("GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(b->Send("GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto b_reply = std::async(std::launch::async, [&] { return b->ReadReply(); });
  EXPECT_EQ(b_reply.wait_for(500ms), std::future_status::timeout);
  ASSERT_TRUE(a->Send("\r\n"));
  auto a_reply = a->ReadReply();
  ASSERT_TRUE(a_reply) << a_reply.error().message();
  EXPECT_EQ(a_reply->body, "OK");
  auto reply = b_reply.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "OK");

  // Kept alive and silent: closed after the idle time-out.
  auto b_end = std::async(std::launch::async, [&] { return b->AtEnd(); });
  ASSERT_EQ(b_end.wait_for(30s), std::future_status::ready);
  auto end = b_end.get();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(*end);
}

// Each of these must stop the start-up rather than let the process run without what it needs.
TEST_F(FerrantProcessTest, FatalStartUpsExitWithStatusOne) {
  Listener taken;
  struct Case {
    std::string name;
    FerrantOptions options;
    std::string message;
  } cases[] = {
      {"taken profiling port", {.profiling_port = taken.port}, "Profiling listener failed"},
      // Checked while profiling is off too.
      {"bad profiling port, profiling off",
       {.env = {{"TV_FERRANT_PROFILING_PORT", "70000"}}},
       "Illegal profiling port: 70000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Launch(c.options);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->WaitExit(60s), 1) << f->Output();
    std::string log = f->ServiceLog();
    EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace ferrant::server
