// The ferrant program's start-up against depotry-sim: the wait for the connection file, the
// service-id lookup, configuration refusals and registration, seen from outside the process.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"

namespace ferrant::server {
namespace {

using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using namespace std::chrono_literals;

std::unique_ptr<DepotrySim> StartSim() {
  auto sim = DepotrySim::Start();
  EXPECT_TRUE(sim) << sim.error().message();
  return sim ? std::move(*sim) : nullptr;
}

std::unique_ptr<FerrantProcess> StartFerrant(FerrantOptions options) {
  auto f = FerrantProcess::Start(std::move(options));
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

// The service log lines holding `text`.
std::vector<std::string> LinesWith(const std::string& log, std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Milliseconds since the epoch of a service log line ("2026-12-16T09:26:04.123Z ...").
int64_t LineMillis(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(line.substr(20, 3));
}

TEST(StartupProcessTest, WaitsForTheConnectionFileThenStarts) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto f = StartFerrant({.depotry_base_url = sim->base_url(), .no_connection_file = true});
  ASSERT_TRUE(f);

  // Until the file exists the process only waits.
  for (int i = 0; i < 200 && f->Output().find("Waiting for file") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::string waiting = f->Output();
  EXPECT_NE(waiting.find("Waiting for file"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find("Found file"), std::string::npos) << waiting;
  EXPECT_EQ(sim->RouteCount("service_id").value_or(0), 0u);

  f->WriteConnectionFile("baseUrl: " + sim->base_url() + "\naccessToken: sim-token\n");
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  EXPECT_NE(f->Output().find("Found file: ferrant.depotry.yaml"), std::string::npos);
  EXPECT_TRUE(f->WaitForLog("Ferrant listening on localhost:" + std::to_string(f->port())));
}

// Refused ids are asked for again after pauses of 0, 2 and 4 s; the process lives on and takes
// the first accepted one.
TEST(StartupProcessTest, RefusedServiceIdsAreAskedAgainWithGrowingPauses) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(
      sim->AddFault({{"path", "/api/system/service_id"}, {"status", 200}, {"body", "other@abc"}}));
  ASSERT_TRUE(sim->AddFault(
      {{"path", "/api/system/service_id"}, {"status", 200}, {"body", "tvdep@abc\n"}}));
  ASSERT_TRUE(
      sim->AddFault({{"path", "/api/system/service_id"}, {"status", 200}, {"body", "tvdep@a@b"}}));
  ASSERT_TRUE(sim->Configure({{"service_id", "tvdep@abc"}}));
  auto f = StartFerrant({.depotry_base_url = sim->base_url()});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();

  std::string log = f->ServiceLog();
  EXPECT_EQ(LinesWith(log, "Invalid Depotry service id:").size(), 3u) << log;
  EXPECT_EQ(LinesWith(log, "ferrant service id: tvmove@abc").size(), 1u) << log;
  auto answers = LinesWith(log, "] - Depotry service id:");
  ASSERT_EQ(answers.size(), 4u) << log;
  // Attempt n is followed by a pause of 2n s.
  const int64_t pauses[] = {0, 2000, 4000};
  for (size_t n = 0; n < 3; ++n) {
    int64_t gap = LineMillis(answers[n + 1]) - LineMillis(answers[n]);
    EXPECT_GE(gap, pauses[n]) << answers[n] << "\n" << answers[n + 1];
  }
}

// Each of these ends the process with status 1 and the reason in its output.
TEST(StartupProcessTest, ConfigurationAndRegistrationRefusalsExitWithStatusOne) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  struct Case {
    std::string name;
    FerrantOptions options;
    std::string fault_path;  // answered 401 when set
    std::string message;
  } cases[] = {
      {"illegal store type",
       {.blob_store_type = "s3"},
       "",
       "Configuration validation error: blobStoreType value is illegal"},
      {"no traffic log files",
       {.env = {{"TV_FERRANT_LOGGING_TRAFFIC_MAXFILES", "0"}}},
       "",
       "TrafficLogMaxFiles must be a positive integer"},
      {"registration refused",
       {},
       "/api/ferrant/register",
       "ferrant token is unauthorized or invalid. Aborting"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Reset());
    if (!c.fault_path.empty()) {
      ASSERT_TRUE(sim->AddFault({{"path", c.fault_path}, {"status", 401}}));
    }
    c.options.depotry_base_url = sim->base_url();
    auto f = StartFerrant(c.options);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->WaitExit(60s), 1) << f->Output();
    EXPECT_NE(f->Output().find(c.message), std::string::npos) << f->Output();
  }
}

TEST(StartupProcessTest, FsStoreWithAnEmptyConnectionFilePassesValidation) {
  auto f = StartFerrant({.no_connection_file = true});
  ASSERT_TRUE(f);
  f->WriteConnectionFile("");
  // Without a base URL the service-id lookup retries for ever, but the configuration passed.
  ASSERT_TRUE(f->WaitForLog("Ferrant configured successfully")) << f->Output();
  std::string out = f->Output();
  EXPECT_EQ(out.find("Configuration validation error"), std::string::npos) << out;
  EXPECT_NE(out.find("Ferrant configured successfully"), std::string::npos) << out;
}

TEST(StartupProcessTest, RegistrationRetriesUnavailableDepotry) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->AddFault({{"path", "/api/ferrant/register"}, {"status", 503}, {"count", 3}}));
  auto f = StartFerrant({.depotry_base_url = sim->base_url()});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitForLog("ferrant registered successfully.")) << f->Output();
  EXPECT_EQ(sim->RouteCount("register").value_or(0), 4u);
  auto attempts = LinesWith(f->ServiceLog(), "Depotry is unavailable. Retrying...");
  EXPECT_EQ(attempts.size(), 3u) << f->ServiceLog();
}

}  // namespace
}  // namespace ferrant::server
