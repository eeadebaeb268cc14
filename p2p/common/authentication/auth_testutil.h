// Test helpers of the token checks: a verifier over the token certificate's key, and a logger
// bearer whose loggers keep their messages.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "access/client/server_call/grpc_server_call.h"
#include "commons/crypto/jws/jws.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/proxy.grpc.pb.h"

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

// Runs the check that the request's method names ("path" or "peer") on its uri; the reply's
// status code is the refusal's HTTP status (0 for allowed), its payload the refusal's text.
class CheckingServer final : public com::tarvos::p2p::v1::common::Resource::Service {
 public:
  explicit CheckingServer(CommonAuthService& auth) : auth_(auth) {}
  grpc::Status Proxy(grpc::ServerContext* call, const com::tarvos::p2p::v1::common::ProxyRequest* request,
                     com::tarvos::p2p::v1::common::ProxyResponse* reply) override {
    access_client::server_call::ServerCall sc(*call,
                                              access_client::server_call::ServerCall::kWatch);
    commons::Status st = request->method() == "path"
                             ? auth_.AssertDownloadPathMatchToken(sc.context(), request->uri())
                             : auth_.AssertPeerSystemToken(sc.context(), request->uri());
    if (!st) {
      reply->set_statuscode(errors::Code(st.error()));
      reply->set_payload(st.error().message());
    }
    return grpc::Status::OK;
  }

 private:
  CommonAuthService& auth_;
};

struct Outcome {
  int code = -1;  // the refusal's HTTP status, 0 when allowed
  std::string text;
};

// Asks a CheckingServer over a real call, with the metadata attached.
inline Outcome AskChecks(com::tarvos::p2p::v1::common::Resource::StubInterface& stub,
                         const std::string& check, const std::string& arg,
                         const std::vector<std::pair<std::string, std::string>>& md) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  for (const auto& [k, v] : md) context.AddMetadata(k, v);
  com::tarvos::p2p::v1::common::ProxyRequest request;
  request.set_method(check);
  request.set_uri(arg);
  com::tarvos::p2p::v1::common::ProxyResponse reply;
  grpc::Status st = stub.Proxy(&context, request, &reply);
  if (!st.ok()) return {-1, "call failed: " + st.error_message()};
  return {reply.statuscode(), reply.payload()};
}

}  // namespace p2p::common::authentication
