// platform-sim as a real process (fixture in platform_sim_testutil.h): the fault switches, the
// join and its presets, the admin bearer, and gRPC methods it does not serve. Tokens and
// certificates are in platform_sim_tokens_test.cc, the configuration store, the directory and
// the streams in platform_sim_config_test.cc.
#include <gtest/gtest.h>

#include "standins/platform/platform_sim_testutil.h"

namespace standins::testing::platform_sim {
namespace {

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
}  // namespace standins::testing::platform_sim
