// The fixture of platform-sim's process tests (platform_sim_test.cc, platform_sim_tokens_test.cc,
// platform_sim_config_test.cc): the sim as a real process, reached through its REST and gRPC
// ports, and what the tests check its answers with. Tokens and certificates are signed and
// checked with OpenSSL here, never with the sim's own code.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/contracts/authentication/authentication.grpc.pb.h"
#include "access/contracts/config/platform_config.grpc.pb.h"
#include "access/contracts/permission/permission.grpc.pb.h"
#include "access/contracts/token/token.grpc.pb.h"
#include "commons/crypto/primitives.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/platform_sim.h"

namespace standins::testing::platform_sim {

namespace auth = com::tarvos::access::v1::authentication;
namespace token = com::tarvos::access::v1::token;
namespace config = com::tarvos::access::v1::config;
namespace perm = com::tarvos::access::v1::permission;
namespace primitives = commons::crypto::primitives;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kVerifyToken[] =
    "/com.tarvos.access.v1.authentication.AuthenticationResource/VerifyToken";

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls the sim's state until `done`; what it waits for is a state, not a time.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::string StdBase64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string StdBase64Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline X509Ptr CertFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The PEM text that one of OpenSSL's PEM writers makes of `object`.
template <class T>
inline std::string Pem(int (*write)(BIO*, const T*), const T* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

inline bool VerifyRs256(const std::string& jwt, EVP_PKEY* key) {
  const size_t dot = jwt.rfind('.');
  auto sig = primitives::Base64UrlDecode(jwt.substr(dot + 1), false);
  if (!sig) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(jwt.data()), dot) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline json Segment(const std::string& jwt, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
  size_t end = jwt.find('.', start);
  auto bytes = primitives::Base64UrlDecode(jwt.substr(start, end - start), false);
  return json::parse(bytes.value_or(""), nullptr, false);
}

// What `openssl` prints (standard output and error) for the arguments.
inline std::string RunOpenssl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("openssl " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Threads of a process, from /proc.
inline int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class PlatformSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = PlatformSim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    channel_ = NewChannel();
    auto admin = sim_->Join();
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
  }

  // A channel on a connection of its own.
  std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(sim_->grpc_target(), grpc::InsecureChannelCredentials(), args);
  }

  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& bearer,
                                                  std::chrono::milliseconds deadline = 30s) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!bearer.empty()) ctx->AddMetadata("authorization", "Bearer " + bearer);
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    return ctx;
  }

  FetchResponse Rest(const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& bearer = "") const {
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    auto reply = Fetch({.method = method,
                        .url = sim_->access_url() + path,
                        .headers = std::move(headers),
                        .body = body});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : FetchResponse{};
  }

  grpc::Status SetConfig(grpc::Channel& channel, const std::string& key, const std::string& text,
                         int64_t revision) {
    auto stub = config::PlatformConfigResource::NewStub(channel.shared_from_this());
    config::ConfigModel model;
    model.set_configkey(key);
    model.set_config(text);
    model.set_revision(revision);
    config::SetConfigResponse reply;
    auto ctx = Ctx(admin_);
    return stub->SetConfig(ctx.get(), model, &reply);
  }

  std::unique_ptr<PlatformSim> sim_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string admin_;
};

// One open server stream of a kind, read by its own test thread or not at all.
template <class Stub, class Item>
struct OpenStream {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<Item>> reader;
};

inline OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse> OpenConfigStream(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& bearer,
    std::chrono::milliseconds deadline = 60s) {
  OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse> s;
  s.ctx = std::make_unique<grpc::ClientContext>();
  s.ctx->AddMetadata("authorization", "Bearer " + bearer);
  s.ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  s.reader = config::PlatformConfigResource::NewStub(channel)->OnConfigAffected(
      s.ctx.get(), config::OnConfigAffectedRequest());
  return s;
}

inline OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse> OpenPermissionStream(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& bearer) {
  OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse> s;
  s.ctx = std::make_unique<grpc::ClientContext>();
  s.ctx->AddMetadata("authorization", "Bearer " + bearer);
  s.ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  s.reader = perm::PermissionResource::NewStub(channel)->OnPermissionsAffected(
      s.ctx.get(), perm::OnPermissionsAffectedRequest());
  return s;
}

}  // namespace standins::testing::platform_sim
