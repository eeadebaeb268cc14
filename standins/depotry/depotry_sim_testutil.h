// The fixture of depotry-sim's process tests (depotry_sim_test.cc, depotry_sim_http_test.cc,
// depotry_sim_control_test.cc): the sim as a real process, reproducible blob bytes, and raw
// replies taken apart.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing::depotry_sim {

using nlohmann::json;

inline std::string Sha256Of(std::string_view data) {
  return commons::crypto::primitives::Sha256Hex(data);
}

// Bytes that differ from offset to offset, so a misplaced range shows.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed | 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline RawReply ParseRaw(const std::string& bytes) {
  RawReply r;
  auto end = bytes.find("\r\n\r\n");
  r.head = bytes.substr(0, end);
  if (end != std::string::npos) r.body = bytes.substr(end + 4);
  if (bytes.size() >= 12 && bytes.rfind("HTTP/1.", 0) == 0)
    r.status = std::stoi(bytes.substr(9, 3));
  return r;
}

// Polls the counters until a figure reaches the value; what it waits for is the sim's state, not
// a time.
inline bool WaitForCounter(const DepotrySim& sim, const std::string& key, int64_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = sim.Counters();
    if (c && (*c)[key].get<int64_t>() == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class DepotrySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = DepotrySim::Start({.program = DEPOTRY_SIM_PATH});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }

  // A request that must get a reply; a transport failure fails the test and gives status 0.
  FetchResponse Call(const std::string& method, const std::string& target, std::string body = "",
                     std::optional<HeaderList> headers = std::nullopt) {
    auto reply = Fetch({.method = method,
                        .url = sim_->Url(target),
                        .headers = headers ? *headers : sim_->AuthHeaders(),
                        .body = std::move(body)});
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": " << reply.error().message();
      return {};
    }
    return *reply;
  }

  std::string Put(const std::string& repo_path, const std::string& content) {
    auto sha = sim_->PutBlob(repo_path, content);
    EXPECT_TRUE(sha) << sha.error().message();
    return sha ? *sha : std::string();
  }

  json Journal() {
    auto j = sim_->Journal();
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : json::array();
  }

  std::unique_ptr<DepotrySim> sim_;
};

}  // namespace standins::testing::depotry_sim
