// What the process tests of the join, the router service, the gRPC connection and the bootstrap
// share: platform-sim with node n1 (platform_sim_testutil.h), the access client's process-wide
// state forgotten around each test, a registration record, a logger that keeps its lines, and
// reads of the sim's journal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/facade/access_client.h"
#include "access/client/join/join.h"
#include "access/client/rest/client_base.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "access/contracts/registry/registry.pb.h"

namespace access_client::testing {

// The lines of a bootstrap logger, by output.
class LogLines {
 public:
  join::BootstrapLoggerPtr Logger() {
    return join::NewBootstrapLogger([this](const std::string& m) { Add(info_, m); },
                                    [this](const std::string& m) { Add(debug_, m); });
  }
  std::vector<std::string> Info() const { return Get(info_); }
  std::vector<std::string> Debug() const { return Get(debug_); }

 private:
  void Add(std::vector<std::string>& to, const std::string& line) {
    std::lock_guard lock(mu_);
    to.push_back(line);
  }
  std::vector<std::string> Get(const std::vector<std::string>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }
  mutable std::mutex mu_;
  std::vector<std::string> info_;
  std::vector<std::string> debug_;
};

class AccessSimTest : public PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    ForgetProcessState();
  }
  void TearDown() override {
    ForgetProcessState();
    PlatformSimTest::TearDown();
  }
  static void ForgetProcessState() {
    facade::ResetAccessClientInstancesForTest();
    rest::ResetBaseClientForTest();
  }

  static uint16_t RouterPort() { return sim_->router_port("n1"); }

  // A service with an HTTP/1 endpoint and a health check, as ferrant registers itself.
  static std::shared_ptr<join::registry::RegisterServiceRequest> Registration(
      const std::string& serviceId = "tvmove@a1") {
    auto r = std::make_shared<join::registry::RegisterServiceRequest>();
    r->set_service_id(serviceId);
    r->set_node_id("n1");
    auto* endpoint = r->add_endpoints();
    endpoint->set_port(18048);
    endpoint->set_protocol(join::registry::HTTP1);
    auto* path = endpoint->add_paths();
    path->set_match("^/ferrant/(.*)");
    path->set_replace("/$1");
    r->mutable_health_check_endpoint()->set_port(18048);
    r->mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
    return r;
  }

  static nlohmann::json Journal() {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? *journal : nlohmann::json::array();
  }
  // The journal's REST requests and gRPC calls, each as "<method> <target>" or its gRPC path.
  static std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& e : Journal()) {
      const std::string surface = e.value("surface", "");
      if (surface == "rest") calls.push_back(e.value("method", "") + " " + e.value("target", ""));
      if (surface == "grpc") calls.push_back(e.value("method", ""));
    }
    return calls;
  }
  // Every value of a gRPC entry's metadata key.
  static std::vector<std::string> Metadata(const nlohmann::json& entry, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& m : entry.value("metadata", nlohmann::json::array())) {
      if (m.value("name", "") == key) values.push_back(m.value("value", ""));
    }
    return values;
  }
  // The journal's entries for a method (an HTTP method with its target, or a gRPC path).
  static std::vector<nlohmann::json> Entries(const std::string& method,
                                             const std::string& target = "") {
    std::vector<nlohmann::json> found;
    for (const auto& e : Journal()) {
      if (e.value("method", "") == method && (target.empty() || e.value("target", "") == target)) {
        found.push_back(e);
      }
    }
    return found;
  }
  static uint64_t GrpcCount(const std::string& method) {
    auto n = sim_->Count("grpc", method);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  // Polls until `done` holds, at most `limit`.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static constexpr const char* kRegister =
      "/com.tarvos.router.v1.registry.ServiceResource/RegisterService";
  static constexpr const char* kUnregister =
      "/com.tarvos.router.v1.registry.ServiceResource/UnregisterService";
  static constexpr const char* kJoinTarget = "/access/api/v1/registry/join";
};

}  // namespace access_client::testing
