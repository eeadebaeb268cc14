// Test helpers of the token checks: a verifier over the token certificate's key, and a logger
// bearer whose loggers keep their messages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/crypto/jws/jws.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/logging/logging.h"

namespace p2p::common::authentication {

using access_client::models::ServiceId;
using access_client::models::VerifyResult;

// Verifies the signature with the token certificate's key and the audience "<type>@*"; enough
// for the checks, which only read the verdict.
class KeyVerifier final : public TokenVerifier {
 public:
  explicit KeyVerifier(commons::crypto::jws::PublicKey key) : key_(std::move(key)) {}
  commons::Result<VerifyResult> VerifyToken(const commons::Context&, const std::string& token,
                                            const ServiceId& id) override {
    auto refuse = [](std::string why) {
      return VerifyResult{std::nullopt, commons::Error(commons::kinds::kUnauthenticated, why)};
    };
    commons::crypto::jws::ParseResult parsed = commons::crypto::jws::Parse(token, key_);
    if (!parsed.Valid()) return refuse(parsed.error->message());
    auto access = access_client::models::NewAccessToken(&*parsed.token);
    if (!access) return commons::Unexpected(access.error());
    bool admitted = false;
    for (const auto& aud : access->GetAudience()) admitted |= aud == id.ServiceType + "@*";
    if (!admitted) return refuse("audience");
    return VerifyResult{*access, std::nullopt};
  }

 private:
  commons::crypto::jws::PublicKey key_;
};

class BrokenVerifier final : public TokenVerifier {
 public:
  commons::Result<VerifyResult> VerifyToken(const commons::Context&, const std::string&,
                                            const ServiceId&) override {
    return commons::Unexpected(commons::Errorf("no key"));
  }
};

class LineSink final : public commons::log::EventSink {
 public:
  void Write(const commons::log::Event& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(e.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class TestBearer final : public LoggerBearer {
 public:
  explicit TestBearer(std::shared_ptr<LineSink> sink) : sink_(std::move(sink)) {}
  commons::log::LoggerPtr GetLogger(std::string_view name) const override {
    names.emplace_back(name);
    return commons::log::NewStandardLogger([] { return "debug"; },
                                           commons::log::EventLogger(sink_), {});
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
  mutable std::vector<std::string> names;

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace p2p::common::authentication
