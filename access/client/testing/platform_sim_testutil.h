// The access service for process tests of the access client: one platform-sim per test suite,
// reset (journal, counters, fault switches) before each test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "access/client/rest/http_client.h"
#include "standins/testing/platform_sim.h"

namespace access_client::testing {

class PlatformSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = standins::testing::PlatformSim::Start(
        {.revocable_expiry = 120, .extra_args = {"--node", "n1"}});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->Reset());
    ASSERT_TRUE(sim_->Configure({{"token_minimum_revocable_expiry", 120}}));
    rest::ResetHttpClientsForTest();
  }
  void TearDown() override { rest::ResetHttpClientsForTest(); }

  // Where services find the access REST API: through the node's router, as in an installation.
  static std::string AccessUrl() {
    return "http://localhost:" + std::to_string(sim_->router_port("n1")) + "/access";
  }

  static inline standins::testing::PlatformSim* sim_ = nullptr;
};

}  // namespace access_client::testing
