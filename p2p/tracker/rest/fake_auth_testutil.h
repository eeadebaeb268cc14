// A tracker token service for tests of the REST frame and its routes: peer and download checks
// pass; AssertToken passes every token, or, given one, only that token for the required id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access/client/models/service_id.h"
#include "p2p/common/authentication/tracker_auth_service.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::tracker::rest::testing {

class FakeTrackerAuth final : public p2p::common::authentication::TrackerAuthService {
 public:
  FakeTrackerAuth() = default;
  FakeTrackerAuth(std::string adminToken, access_client::models::ServiceId tracker)
      : adminToken_(std::move(adminToken)), tracker_(std::move(tracker)) {}

  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Result<p2p::common::authentication::PathToken> GenerateTokenForBlob(
      const commons::Context&, std::string_view, std::string_view, std::string_view) override {
    return p2p::common::authentication::PathToken{};
  }
  commons::Result<p2p::common::authentication::PathToken> GenerateTokenForFilePath(
      const commons::Context&, std::string_view, std::string_view) override {
    return p2p::common::authentication::PathToken{};
  }
  // Refuses as the real check does: "user is not admin".
  commons::Status AssertToken(const commons::Context&, std::string_view token,
                              const access_client::models::ServiceId& required) override {
    if (!adminToken_) return {};
    if (token == *adminToken_ && required.ServiceType == tracker_.ServiceType &&
        required.InstanceId == tracker_.InstanceId) {
      return {};
    }
    return commons::Unexpected(p2p::common::errors::UnauthorizedError(
        commons::Error(commons::kinds::kUnknown, "user is not admin")));
  }

 private:
  std::optional<std::string> adminToken_;
  access_client::models::ServiceId tracker_;
};

}  // namespace p2p::tracker::rest::testing
