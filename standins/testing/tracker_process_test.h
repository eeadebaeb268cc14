// The GoogleTest base of the tracker's process tests: a TrackerFixture per test (nodes {"n1"}
// unless FixtureOptions says otherwise), an administrator token, and the nodes' homes kept when
// the test failed. Header-only, for test programs (the library itself has no GoogleTest).
//
//   class JoinRouteTest : public standins::testing::TrackerProcessTest {};
//   TEST_F(JoinRouteTest, Answers) {
//     TrackerNode* node = StartReadyNode();
//     ASSERT_NE(node, nullptr);
//     auto reply = Get(*node, "/api/v3/p2p/tracker/join", AdminBearer());
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "standins/testing/http_fetch.h"
#include "standins/testing/tracker_fixture.h"

namespace standins::testing {

class TrackerProcessTest : public ::testing::Test {
 protected:
  virtual TrackerFixtureOptions FixtureOptions() const { return {}; }

  void SetUp() override {
    auto fixture = TrackerFixture::Start(FixtureOptions());
    ASSERT_TRUE(fixture) << fixture.error().message();
    fixture_ = std::move(*fixture);
    auto admin = fixture_->AdminToken();
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
  }
  void TearDown() override {
    if (fixture_) fixture_->KeepHomes(HasFailure());
  }

  // A started node (not yet ready), or null after a failure.
  TrackerNode* StartNode(TrackerNodeOptions options = {}) {
    auto node = fixture_->StartNode(std::move(options));
    EXPECT_TRUE(node) << node.error().message();
    return node ? *node : nullptr;
  }
  // A node whose ferrant answers ping, or null after a failure.
  TrackerNode* StartReadyNode(TrackerNodeOptions options = {}) {
    TrackerNode* node = StartNode(std::move(options));
    if (node == nullptr) return nullptr;
    auto ready = node->process().WaitReady();
    EXPECT_TRUE(ready) << ready.error().message() << "\n"
                       << node->process().Output() << node->TrackerLog();
    return ready ? node : nullptr;
  }

  std::string AdminBearer() const { return "Bearer " + admin_; }

  // A GET of ferrant's API on the node, with `authorization` unless empty.
  FetchResponse Get(const TrackerNode& node, std::string_view path,
                    std::string_view authorization) const {
    FetchRequest request{.url = node.process().base_url() + std::string(path),
                         .timeout = std::chrono::seconds(30)};
    if (!authorization.empty()) request.headers = {{"Authorization", std::string(authorization)}};
    auto reply = Fetch(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }

  std::unique_ptr<TrackerFixture> fixture_;
  std::string admin_;
};

}  // namespace standins::testing
