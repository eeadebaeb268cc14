// platform-sim as a real process, through its REST and gRPC ports: the fault switches, the join,
// the admin bearer, tokens, certificates, the configuration store and the streams. Tokens and
// certificates are signed and checked here with OpenSSL, never with the sim's own code.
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

namespace standins::testing {
namespace {

namespace auth = com::tarvos::access::v1::authentication;
namespace token = com::tarvos::access::v1::token;
namespace config = com::tarvos::access::v1::config;
namespace perm = com::tarvos::access::v1::permission;
namespace primitives = commons::crypto::primitives;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kVerifyToken[] =
    "/com.tarvos.access.v1.authentication.AuthenticationResource/VerifyToken";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls the sim's state until `done`; what it waits for is a state, not a time.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string StdBase64Decode(const std::string& text) {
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

std::string StdBase64Encode(const std::string& bytes) {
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

X509Ptr CertFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The PEM text that one of OpenSSL's PEM writers makes of `object`.
template <class T>
std::string Pem(int (*write)(BIO*, const T*), const T* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

bool VerifyRs256(const std::string& jwt, EVP_PKEY* key) {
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

json Segment(const std::string& jwt, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
  size_t end = jwt.find('.', start);
  auto bytes = primitives::Base64UrlDecode(jwt.substr(start, end - start), false);
  return json::parse(bytes.value_or(""), nullptr, false);
}

// What `openssl` prints (standard output and error) for the arguments.
std::string RunOpenssl(const std::string& args) {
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
int ThreadCount(pid_t pid) {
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

  FetchResponse Rest(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& bearer = "") const {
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

OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse> OpenConfigStream(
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

OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse> OpenPermissionStream(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& bearer) {
  OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse> s;
  s.ctx = std::make_unique<grpc::ClientContext>();
  s.ctx->AddMetadata("authorization", "Bearer " + bearer);
  s.ctx->set_deadline(std::chrono::system_clock::now() + 60s);
  s.reader = perm::PermissionResource::NewStub(channel)->OnPermissionsAffected(
      s.ctx.get(), perm::OnPermissionsAffectedRequest());
  return s;
}

TEST_F(PlatformSimTest, PingFaultSwitchSharedSettingsAndConnectionInfo) {
  ASSERT_TRUE(sim_->AddFault({{"method", "GET"},
                              {"path", "/access/api/v1/system/ping"},
                              {"status", 503},
                              {"count", 2}}));
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Rest("GET", "/api/v1/system/ping").status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(sim_->Count("rest", "GET /access/api/v1/system/ping").value_or(0), 3u);

  EXPECT_EQ(json::parse(Rest("GET", "/api/v1/config/shared").body),
            json({{"token_minimum_revocable_expiry", 21600}}));
  ASSERT_TRUE(sim_->Configure({{"token_minimum_revocable_expiry", nullptr}}));
  EXPECT_EQ(Rest("GET", "/api/v1/config/shared").body, "{}");
  EXPECT_EQ(json::parse(Rest("GET", "/api/v1/system/connection_info").body)["grpc_info"],
            sim_->grpc_target());
}

TEST(PlatformSimJoinTest, JoinTokensAcceptedAndRefused) {
  const std::string key16 = *primitives::HexDecode(kTestJoinKey);
  const std::string key32 = std::string(32, '\x5a');
  auto sim16 = PlatformSim::Start();
  ASSERT_TRUE(sim16) << sim16.error().message();
  auto sim32 = PlatformSim::Start(
      {.join_key = primitives::HexEncode(key32), .join_key_in_file = true});
  ASSERT_TRUE(sim32) << sim32.error().message();

  const auto kid = [](const std::string& key) {
    return primitives::Sha256Hex(key).substr(0, 6);
  };
  const int64_t now_ms = NowSeconds() * 1000;
  const auto claims = [&](int64_t exp, const std::string& service) {
    return json({{"exp", exp}, {"iat", now_ms}, {"node_id", "n1"}, {"service_id", service}})
        .dump();
  };
  const std::string good = claims(now_ms + 180000, "tvmove@a1");
  const auto header = [](const std::string& alg, const std::string& k) {
    return json({{"alg", alg}, {"kid", k}, {"typ", "JWT"}}).dump();
  };
  const std::string padded16 = key16 + std::string(16, '\x10');
  const std::string unsigned_token = primitives::Base64UrlEncode(header("none", kid(key16)), false) +
                                     "." + primitives::Base64UrlEncode(good, false) + ".";
  struct Case {
    const char* name;
    PlatformSim* sim;
    std::string token;
    long status;
  };
  const Case cases[] = {
      {"16-byte key padded with 16 x 0x10", sim16->get(),
       SignHs256(header("HS256", kid(key16)), good, padded16), 200},
      {"32-byte key unpadded", sim32->get(), SignHs256(header("HS256", kid(key32)), good, key32),
       200},
      {"16-byte key unpadded", sim16->get(), SignHs256(header("HS256", kid(key16)), good, key16),
       401},
      {"another key", sim16->get(),
       SignHs256(header("HS256", kid(key16)), good, std::string(32, '\x01')), 401},
      {"the key of another sim", sim32->get(),
       SignHs256(header("HS256", kid(key16)), good, padded16), 401},
      {"key id of another key", sim16->get(),
       SignHs256(header("HS256", "abcdef"), good, padded16), 401},
      {"alg none", sim16->get(), unsigned_token, 401},
      {"alg RS256", sim16->get(), SignHs256(header("RS256", kid(key16)), good, padded16), 401},
      {"exp in the past (ms)", sim16->get(),
       SignHs256(header("HS256", kid(key16)), claims(now_ms - 1000, "tvmove@a1"), padded16), 401},
      {"exp in seconds", sim16->get(),
       SignHs256(header("HS256", kid(key16)), claims(now_ms / 1000 + 180, "tvmove@a1"), padded16),
       401},
      {"service id a@b@c", sim16->get(),
       SignHs256(header("HS256", kid(key16)), claims(now_ms + 180000, "a@b@c"), padded16), 401},
      {"not a token", sim16->get(), "not a token", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Fetch({.method = "POST",
                        .url = c.sim->access_url() + "/api/v1/registry/join",
                        .headers = {{"Content-Type", "text/plain"}},
                        .body = c.token});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    auto body = json::parse(reply->body, nullptr, false);
    if (c.status == 200) {
      EXPECT_FALSE(body["token"].get<std::string>().empty());
    } else {
      ASSERT_TRUE(body.contains("errors")) << reply->body;
      EXPECT_FALSE(body["errors"][0]["message"].get<std::string>().empty());
      EXPECT_TRUE(body["errors"][0].contains("code"));
      EXPECT_TRUE(body["errors"][0].contains("detail"));
    }
  }

  // No built-in key: the program does not start without one.
  auto keyless = StandinProcess::Start({.program = PlatformSimProgram(),
                                        .port_args = [](uint16_t, const std::filesystem::path&) {
                                          return std::vector<std::string>{"--http-port", "0"};
                                        }});
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().message().find("exited with code 2"), std::string::npos)
      << keyless.error().message();
}

TEST_F(PlatformSimTest, AccessCallsNeedALiveAdminToken) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  const auto get = [&](const std::string& bearer) {
    config::GetConfigRequest req;
    req.set_configkey("k");
    config::ConfigModel reply;
    auto ctx = Ctx(bearer);
    return stub->GetConfig(ctx.get(), req, &reply).error_code();
  };
  const std::string before = admin_;
  ASSERT_TRUE(sim_->InvalidateAdminTokens());
  auto after = sim_->Join("tvmove@test", "");
  ASSERT_TRUE(after) << after.error().message();
  struct Case {
    const char* name;
    std::string bearer;
    grpc::StatusCode code;
    long rest_status;
  };
  const Case cases[] = {
      {"no bearer", "", grpc::StatusCode::UNAUTHENTICATED, 401},
      {"unknown bearer", "not-a-token", grpc::StatusCode::UNAUTHENTICATED, 401},
      {"invalidated bearer", before, grpc::StatusCode::UNAUTHENTICATED, 401},
      {"a new join's token", *after, grpc::StatusCode::OK, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.bearer), c.code);
    EXPECT_EQ(Rest("GET", "/api/v1/cert/ca", "", c.bearer).status, c.rest_status);
  }
}

TEST_F(PlatformSimTest, ConfigStoreWritesByRevisionAndStreamsTheUpdate) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  config::GetConfigRequest get;
  get.set_configkey("leader_tracker");
  config::ConfigModel absent;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(stub->GetConfig(ctx.get(), get, &absent).ok());
  EXPECT_EQ(absent.config(), "");
  EXPECT_EQ(absent.revision(), 0);

  auto other = NewChannel();
  auto own = OpenConfigStream(channel_, admin_);  // on the writer's channel
  auto foreign = OpenConfigStream(other, admin_);
  own.reader->WaitForInitialMetadata();
  foreign.reader->WaitForInitialMetadata();

  const std::string text = R"({"nodeId":"n1"})";
  EXPECT_TRUE(SetConfig(*channel_, "leader_tracker", text, 1).ok());
  auto again = SetConfig(*channel_, "leader_tracker", R"({"nodeId":"n2"})", 1);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(again.error_message().find("revision 1"), std::string::npos) << again.error_message();
  EXPECT_NE(again.error_message().find("stored revision 1"), std::string::npos);

  // A record seeded through the control API at a revision of its choice, with its event.
  ASSERT_TRUE(sim_->SeedStore("p2p_join_key", {{"config", "{}"}, {"revision", 5}}));
  EXPECT_EQ(SetConfig(*channel_, "p2p_join_key", "{}", 5).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(SetConfig(*channel_, "p2p_join_key", "{}", 6).ok());

  for (auto* s : {&own, &foreign}) {
    std::vector<std::pair<std::string, int64_t>> events;
    config::AffectedConfigsResponse event;
    while (events.size() < 3 && s->reader->Read(&event)) {
      ASSERT_EQ(event.type(), config::UPDATE);
      events.emplace_back(event.configuration().configkey(), event.configuration().revision());
      if (events.size() == 1) {
        EXPECT_EQ(event.configuration().config(), text);
      }
    }
    EXPECT_EQ(events, (std::vector<std::pair<std::string, int64_t>>{
                          {"leader_tracker", 1}, {"p2p_join_key", 5}, {"p2p_join_key", 6}}));
    s->ctx->TryCancel();
    s->reader->Finish();
  }
  ASSERT_TRUE(sim_->Store("leader_tracker"));
  EXPECT_EQ((*sim_->Store("leader_tracker"))["config"], text);
}

TEST_F(PlatformSimTest, ContendedWritersGetOneSuccessPerRoundAndStreamsSeeEveryRevisionInOrder) {
  constexpr int kClients = 8;
  constexpr int kRounds = 100;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kClients; ++i) channels.push_back(NewChannel());
  // The rounds are about contention, not connecting: gRPC now and then fails a first connect at
  // once (about one in a few hundred here, "connect: No such file or directory"), and a call that
  // does not wait for ready would then fail every round of the 1 s back-off.
  for (auto& ch : channels) {
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 30s));
  }

  std::array<std::vector<int64_t>, 2> seen;
  std::vector<OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(OpenConfigStream(NewChannel(), admin_));
    streams.back().reader->WaitForInitialMetadata();
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      config::AffectedConfigsResponse event;
      while (seen[i].size() < static_cast<size_t>(kRounds) && streams[i].reader->Read(&event)) {
        if (event.type() == config::UPDATE) seen[i].push_back(event.configuration().revision());
      }
    });
  }

  std::vector<std::atomic<int>> successes(kRounds + 1);
  std::barrier round(kClients);
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c) {
    writers.emplace_back([&, c] {
      for (int r = 1; r <= kRounds; ++r) {
        round.arrive_and_wait();
        auto st = SetConfig(*channels[c], "leader_tracker", "{\"node\":" + std::to_string(c) + "}", r);
        if (st.ok()) {
          ++successes[r];
        } else {
          EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
        }
        round.arrive_and_wait();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();

  for (int r = 1; r <= kRounds; ++r) EXPECT_EQ(successes[r].load(), 1) << "round " << r;
  EXPECT_EQ((*sim_->Store("leader_tracker"))["revision"], kRounds);
  std::vector<int64_t> expected(kRounds);
  for (int r = 0; r < kRounds; ++r) expected[r] = r + 1;
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(seen[1], expected);
  for (auto& s : streams) {
    s.ctx->TryCancel();
    s.reader->Finish();
  }
}

TEST_F(PlatformSimTest, CreatedTokenVerifiesWithTheRootCertificateAndExistsUntilRevoked) {
  auto stub = token::TokenResource::NewStub(channel_);
  const auto create = [&](std::optional<int64_t> expires_in, token::CreatedTokenResponse* reply,
                          bool refreshable = false, const std::string& grant = "client_credentials") {
    token::TokenCreateRefreshRequest req;
    req.set_grant_type(grant);
    req.set_scope("api:*");
    req.mutable_username()->set_value("peer/x");
    req.mutable_audience()->set_value("tvmove@*");
    if (expires_in) req.mutable_expires_in()->set_value(*expires_in);
    req.mutable_token_extension()->set_value("e");
    req.set_refreshable(refreshable);
    auto ctx = Ctx(admin_);
    return stub->CreateOrRefreshToken(ctx.get(), req, reply);
  };
  token::CreatedTokenResponse created;
  ASSERT_TRUE(create(3600, &created).ok());
  EXPECT_EQ(created.expires_in(), 3600);
  EXPECT_EQ(created.scope(), "api:*");
  EXPECT_EQ(created.token_type(), "Bearer");
  EXPECT_FALSE(created.has_refresh_token());

  auto cert = CertFromDer(StdBase64Decode(Rest("GET", "/api/v1/cert/root").body));
  ASSERT_TRUE(cert);
  PkeyPtr key(X509_get_pubkey(cert.get()));
  ASSERT_TRUE(VerifyRs256(created.access_token(), key.get()));
  EXPECT_EQ(Segment(created.access_token(), 0)["alg"], "RS256");
  json claims = Segment(created.access_token(), 1);
  EXPECT_EQ(claims["sub"], "peer/x");
  EXPECT_EQ(claims["scp"], "api:*");
  EXPECT_EQ(claims["aud"], json::array({"tvmove@*"}));
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(claims["ext"], "e");
  EXPECT_EQ(claims["iss"], "platform-sim");
  const std::string jti = claims["jti"];
  EXPECT_FALSE(jti.empty());

  const auto exists = [&](const std::string& id) {
    token::TokenExistsRequest req;
    req.set_token_id(id);
    token::TokenExistsResponse reply;
    auto ctx = Ctx(admin_);
    EXPECT_TRUE(stub->Exists(ctx.get(), req, &reply).ok());
    return reply.exists();
  };
  EXPECT_TRUE(exists(jti));
  ASSERT_TRUE(sim_->RevokeToken(jti));
  EXPECT_FALSE(exists(jti));
  EXPECT_FALSE(exists("never-issued"));

  // expires_in present with 0: no expiry, and the journal shows the wrapper was sent.
  token::CreatedTokenResponse forever;
  ASSERT_TRUE(create(0, &forever, /*refreshable=*/true).ok());
  EXPECT_FALSE(Segment(forever.access_token(), 1).contains("exp"));
  EXPECT_TRUE(forever.has_refresh_token());
  token::CreatedTokenResponse refused;
  EXPECT_EQ(create(3600, &refused, false, "").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(create(INT64_MAX, &refused).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  std::vector<json> creates;
  for (const auto& e : *journal) {
    if (e["method"] == "/com.tarvos.access.v1.token.TokenResource/CreateOrRefreshToken") {
      creates.push_back(e);
    }
  }
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_NE(creates[1]["text"].get<std::string>().find("expires_in {"), std::string::npos)
      << creates[1]["text"];
  EXPECT_EQ(creates[1]["code"], "OK");
  EXPECT_EQ(creates[2]["code"], "INVALID_ARGUMENT");
  EXPECT_GT(creates[0]["deadline_ms"].get<int64_t>(), 0);
  EXPECT_LE(creates[0]["deadline_ms"].get<int64_t>(), 30000);
}

TEST_F(PlatformSimTest, VerifyTokenAcceptsOnlyLiveRsaTokensForTheAudience) {
  auto tokens = token::TokenResource::NewStub(channel_);
  token::TokenCreateRefreshRequest create;
  create.set_grant_type("client_credentials");
  create.set_scope("api:*");
  create.mutable_audience()->set_value("tvmove@*");
  create.mutable_expires_in()->set_value(3600);
  token::CreatedTokenResponse created;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(tokens->CreateOrRefreshToken(ctx.get(), create, &created).ok());

  auto cert = CertFromDer(StdBase64Decode(Rest("GET", "/api/v1/cert/root").body));
  ASSERT_TRUE(cert);
  PkeyPtr key(X509_get_pubkey(cert.get()));
  const auto mint = [&](json request) {
    auto minted = sim_->MintToken(request);
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : std::string();
  };
  auto revoked = sim_->MintToken({{"preset", "admin"}});
  ASSERT_TRUE(revoked);
  ASSERT_TRUE(sim_->RevokeToken((*revoked)["jti"].get<std::string>()));

  struct Case {
    const char* name;
    std::string token;
    bool successful;
    bool force = false;  // a forced verdict for this call
  };
  const Case cases[] = {
      {"created for tvmove@*", created.access_token(), true},
      {"admin preset", mint({{"preset", "admin"}}), true},
      {"HS256 with the certificate's public key as secret",
       mint({{"preset", "admin"}, {"key", "hmac"}, {"secret", Pem<EVP_PKEY>(PEM_write_bio_PUBKEY, key.get())}}), false},
      {"RS256 header over an HMAC", mint({{"preset", "admin"}, {"key", "hmac"}, {"alg", "RS256"},
                                          {"secret", "s"}}), false},
      {"alg none", mint({{"preset", "admin"}, {"key", "none"}}), false},
      {"another RSA key", mint({{"preset", "admin"}, {"key", "other"}}), false},
      {"expired", mint({{"preset", "admin"}, {"claims", {{"exp", NowSeconds() - 10}}}}), false},
      {"exp of the wrong type", mint({{"preset", "admin"}, {"claims", {{"exp", "soon"}}}}), false},
      {"exp beyond 64 bits", mint({{"preset", "admin"}, {"claims", {{"exp", 1e300}}}}), true},
      {"audience tvdep@*", mint({{"preset", "admin"}, {"claims", {{"aud", {"tvdep@*"}}}}}), false},
      {"audience *@abc as a text", mint({{"claims", {{"aud", "*@abc"}}}}), true},
      {"revoked", (*revoked)["token"].get<std::string>(), false},
      {"never issued", mint({{"preset", "admin"}, {"issued", false}}), false},
      {"refused but forced", mint({{"preset", "admin"}, {"key", "other"}}), true, true},
  };
  auto stub = auth::AuthenticationResource::NewStub(channel_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.force) {
      ASSERT_TRUE(sim_->AddFault({{"verdict", {{"successful", true}}}}));
    }
    auth::TokenVerifyRequest req;
    req.set_token(c.token);
    req.set_verify_audience("tvmove@abc");
    auth::TokenVerifyResponse reply;
    auto call = Ctx(admin_);
    ASSERT_TRUE(stub->VerifyToken(call.get(), req, &reply).ok());
    EXPECT_EQ(reply.successful(), c.successful) << reply.reason();
    EXPECT_EQ(reply.reason().empty(), c.successful) << reply.reason();
  }
  EXPECT_EQ(sim_->Count("grpc", kVerifyToken).value_or(0), std::size(cases));
}

TEST_F(PlatformSimTest, ServerCertificatesVerifyAgainstTheCa) {
  PkeyPtr key(EVP_RSA_gen(2048));
  ASSERT_TRUE(key);
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(key.get(), &der);
  const std::string public_key = StdBase64Encode(std::string(reinterpret_cast<char*>(der), der_len));
  OPENSSL_free(der);

  auto ca = CertFromDer(StdBase64Decode(Rest("GET", "/api/v1/cert/ca", "", admin_).body));
  ASSERT_TRUE(ca);
  const auto dir = sim_->process().root();
  const std::string ca_file = (dir / "ca.pem").string();
  std::ofstream(ca_file) << Pem<X509>(PEM_write_bio_X509, ca.get());

  struct Case {
    std::string subject;
    std::string san;
  };
  for (const Case& c : {Case{"localhost", "DNS:localhost"}, Case{"127.0.0.1", "IP Address:127.0.0.1"}}) {
    SCOPED_TRACE(c.subject);
    auto reply = Rest("POST", "/api/v1/registry/certificate/sign",
                      json({{"public_key", public_key}, {"subject_ip_or_dns", c.subject}}).dump(),
                      admin_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string pem = StdBase64Decode(json::parse(reply.body)["signed_certificate"]);
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << pem;
    const std::string leaf_file = (dir / (c.subject + ".pem")).string();
    std::ofstream(leaf_file) << pem;
    EXPECT_EQ(RunOpenssl("verify -purpose sslserver -CAfile " + ca_file + " " + leaf_file),
              leaf_file + ": OK\n");
    const std::string text = RunOpenssl("x509 -noout -text -in " + leaf_file);
    EXPECT_NE(text.find(c.san), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr leaf(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  }

  struct Refusal {
    const char* name;
    std::string body;
    std::string bearer;
    long status;
  };
  const Refusal refusals[] = {
      {"no bearer", json({{"public_key", public_key}, {"subject_ip_or_dns", "localhost"}}).dump(),
       "", 401},
      {"not a key", json({{"public_key", "bm90IGEga2V5"}, {"subject_ip_or_dns", "localhost"}}).dump(),
       admin_, 400},
      {"empty subject", json({{"public_key", public_key}, {"subject_ip_or_dns", ""}}).dump(), admin_,
       400},
      {"wildcard subject",
       json({{"public_key", public_key}, {"subject_ip_or_dns", "*.example.com"}}).dump(), admin_, 400},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto reply = Rest("POST", "/api/v1/registry/certificate/sign", r.body, r.bearer);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("errors")) << reply.body;
  }
}

TEST_F(PlatformSimTest, UsersGroupsAndPermissionsInTheServiceShapes) {
  ASSERT_TRUE(sim_->PutGroup("ops", {{"description", "operators"},
                                     {"custom_data", {{"depotry_admin", "true"}}}}));
  ASSERT_TRUE(sim_->PutUser("alice", {{"email", "alice@example.com"}, {"groups", {"ops"}}}));
  ASSERT_TRUE(sim_->PutPermission(
      "p1", {{"resource_type", "REPO"},
             {"custom_data", R"({"repoKeys":["libs"]})"},
             {"actions", {{"users", {{"alice", {"READ"}}}}, {"groups", {{"ops", {"MANAGE"}}}}}}}));
  ASSERT_TRUE(sim_->PutPermission("p2", {{"actions", {{"users", {{"bob", {"READ"}}}}}}}));

  auto user = Rest("GET", "/api/v1/users/alice?expand=groups", "", admin_);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(json::parse(user.body),
            json::parse(R"({"username":"alice","email":"alice@example.com","groups":[
              {"description":"operators","group_name":"ops",
               "custom_data":{"depotry_admin":"true"}}]})"));
  auto unknown = Rest("GET", "/api/v1/users/mallory?expand=groups", "", admin_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(json::parse(unknown.body).contains("errors"));
  EXPECT_EQ(Rest("GET", "/api/v1/users/alice?expand=groups").status, 401);

  auto groups = Rest("POST", "/api/v1/groups/names", R"({"group_names":["ops","none"]})", admin_);
  ASSERT_EQ(groups.status, 200);
  auto group_list = json::parse(groups.body)["groups"];
  ASSERT_EQ(group_list.size(), 1u);
  EXPECT_EQ(group_list[0]["group_name"], "ops");

  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  for (const auto& c : {Case{R"({"user_names":["alice"]})", {"p1"}},
                        Case{R"({"group_names":["ops"]})", {"p1"}},
                        Case{R"({"user_names":["alice","bob"]})", {"p1", "p2"}},
                        Case{R"({"user_names":["carol"]})", {}}}) {
    SCOPED_TRACE(c.body);
    auto reply = Rest("POST", "/api/v1/permissions/principal", c.body, admin_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto list = json::parse(reply.body)["permissions"];
    ASSERT_TRUE(list.is_array()) << reply.body;
    std::vector<std::string> names;
    for (const auto& p : list) {
      names.push_back(p["name"]);
      EXPECT_TRUE(p.contains("resource_type"));
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(PlatformSimTest, StreamsCarryInjectedEventsAndEndAsTold) {
  ASSERT_TRUE(sim_->Configure({{"keep_alive_ms", 20}}));
  std::vector<OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(OpenPermissionStream(NewChannel(), admin_));
    streams.back().reader->WaitForInitialMetadata();
  }
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "INVALIDATE"}, {"user_names", {"alice"}}}));
  for (auto& s : streams) {
    perm::AffectedEntitiesResponse event;
    do {
      ASSERT_TRUE(s.reader->Read(&event));
    } while (event.type() == perm::KEEP_ALIVE);
    EXPECT_EQ(event.type(), perm::INVALIDATE);
    ASSERT_EQ(event.user_names_size(), 1);
    EXPECT_EQ(event.user_names(0), "alice");
  }
  // The periodic KEEP_ALIVE reaches config streams too.
  auto cfg = OpenConfigStream(channel_, admin_);
  config::AffectedConfigsResponse keep_alive;
  ASSERT_TRUE(cfg.reader->Read(&keep_alive));
  EXPECT_EQ(keep_alive.type(), config::KEEP_ALIVE);
  ASSERT_TRUE(sim_->Configure({{"keep_alive_ms", 0}}));

  ASSERT_TRUE(sim_->EndStreams("permissions", "UNAVAILABLE", "going away"));
  for (auto& s : streams) {
    perm::AffectedEntitiesResponse event;
    while (s.reader->Read(&event)) {
    }
    auto status = s.reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "going away");
  }
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("permissions").value_or(1) == 0; }));
  cfg.ctx->TryCancel();
  cfg.reader->Finish();
}

TEST_F(PlatformSimTest, AStreamEndsAtItsDeadlineAndIsCountedOut) {
  auto s = OpenConfigStream(channel_, admin_, 2s);
  s.reader->WaitForInitialMetadata();
  EXPECT_EQ(sim_->OpenStreams("config").value_or(0), 1u);
  config::AffectedConfigsResponse event;
  EXPECT_FALSE(s.reader->Read(&event));
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("config").value_or(1) == 0; }));
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  const json& opened = journal->back();
  EXPECT_EQ(opened["method"], "/com.tarvos.access.v1.config.PlatformConfigResource/OnConfigAffected");
  EXPECT_LE(opened["deadline_ms"].get<int64_t>(), 2000);
}

TEST_F(PlatformSimTest, IdleStreamsHoldNoThreadOfTheirOwn) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(NewChannel());
  std::vector<OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse>> streams;
  const auto open_to = [&](size_t n) {
    while (streams.size() < n) {
      streams.push_back(OpenConfigStream(channels[streams.size() % channels.size()], admin_, 120s));
      streams.back().reader->WaitForInitialMetadata();
    }
    return WaitUntil([&] { return sim_->OpenStreams("config").value_or(0) == n; });
  };
  ASSERT_TRUE(open_to(10));
  const int with_10 = ThreadCount(sim_->pid());
  ASSERT_TRUE(open_to(200));
  const int with_200 = ThreadCount(sim_->pid());
  EXPECT_LE(with_200, with_10 + 4) << "threads with 10 streams: " << with_10;
  for (auto& s : streams) s.ctx->TryCancel();
  for (auto& s : streams) s.reader->Finish();
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("config").value_or(1) == 0; }));
}

TEST_F(PlatformSimTest, GrpcSwitchesAndUnservedMethods) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  const auto get = [&]() {
    config::GetConfigRequest req;
    req.set_configkey("k");
    config::ConfigModel reply;
    auto ctx = Ctx(admin_);
    return stub->GetConfig(ctx.get(), req, &reply);
  };
  ASSERT_TRUE(sim_->AddFault({{"grpc_method", "/com.tarvos.access.v1.config.*"},
                              {"code", "UNAVAILABLE"},
                              {"message", "down"},
                              {"count", 2}}));
  ASSERT_TRUE(sim_->AddFault(
      {{"grpc_method", "/com.tarvos.access.v1.config.PlatformConfigResource/GetConfig"},
       {"delay_ms", 50}}));
  for (const auto& [code, message] :
       std::vector<std::pair<grpc::StatusCode, std::string>>{{grpc::StatusCode::UNAVAILABLE, "down"},
                                                             {grpc::StatusCode::UNAVAILABLE, "down"},
                                                             {grpc::StatusCode::OK, ""},  // delayed
                                                             {grpc::StatusCode::OK, ""}}) {
    auto st = get();
    EXPECT_EQ(st.error_code(), code);
    EXPECT_EQ(st.error_message(), message);
  }

  // Unserved methods, of a registered service and of one that is not, are journaled too.
  token::RevokeTokenResponse revoked;
  auto ctx = Ctx(admin_);
  EXPECT_EQ(token::TokenResource::NewStub(channel_)
                ->RevokeToken(ctx.get(), token::RevokeTokenRequest(), &revoked)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  grpc::GenericStub generic(channel_);
  grpc::Slice no_bytes("", 0);
  grpc::ByteBuffer empty(&no_bytes, 1), reply;
  grpc::ClientContext generic_ctx;
  std::promise<grpc::Status> done;
  generic.UnaryCall(&generic_ctx, "/com.tarvos.access.v1.project.ProjectResource/GetProjects", {},
                    &empty, &reply, [&](grpc::Status st) { done.set_value(st); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(sim_->Count("grpc", "/com.tarvos.access.v1.project.ProjectResource/GetProjects")
                .value_or(0),
            1u);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->back()["code"], "UNIMPLEMENTED");
}

TEST_F(PlatformSimTest, JoinPresetsAnswerAsTheyAreSet) {
  const json errors = json::array({{{"code", "BAD"}, {"message", "no such service"}}});
  ASSERT_TRUE(sim_->AddFault({{"join", 502}}));
  ASSERT_TRUE(sim_->AddFault({{"join", 400}, {"errors", errors}}));
  ASSERT_TRUE(sim_->AddFault({{"join", 200}}));
  struct Case {
    long status;
    json body;  // null: empty
  };
  for (const auto& c : {Case{502, json()}, Case{400, json({{"errors", errors}})}, Case{200, json()}}) {
    auto reply = Fetch({.method = "POST",
                        .url = sim_->access_url() + "/api/v1/registry/join",
                        .body = SignJoinToken(sim_->join_key(), "tvmove@a", "n")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(json::parse(reply->body), c.body);
    } else if (c.status == 200) {
      EXPECT_EQ(reply->body, "");
    }
  }
  EXPECT_TRUE(sim_->Join());  // the presets are used up
}

}  // namespace
}  // namespace standins::testing
