// platform-sim's tokens and certificates, checked with OpenSSL: created tokens against the root
// certificate, verification of live RSA tokens for an audience, and server certificates against
// the CA.
#include <gtest/gtest.h>

#include "standins/platform/platform_sim_testutil.h"

namespace standins::testing::platform_sim {
namespace {

TEST_F(PlatformSimTest, CreatedTokenVerifiesWithTheRootCertificateAndExistsUntilRevoked) {
  auto stub = token::TokenResource::NewStub(channel_);
  const auto create = [&](std::optional<int64_t> expires_in, token::CreatedTokenResponse* reply,
                          bool refreshable = false,
                          const std::string& grant = "client_credentials") {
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
       mint({{"preset", "admin"},
             {"key", "hmac"},
             {"secret", Pem<EVP_PKEY>(PEM_write_bio_PUBKEY, key.get())}}),
       false},
      {"RS256 header over an HMAC",
       mint({{"preset", "admin"}, {"key", "hmac"}, {"alg", "RS256"}, {"secret", "s"}}), false},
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
  const std::string public_key =
      StdBase64Encode(std::string(reinterpret_cast<char*>(der), der_len));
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
  for (const Case& c :
       {Case{"localhost", "DNS:localhost"}, Case{"127.0.0.1", "IP Address:127.0.0.1"}}) {
    SCOPED_TRACE(c.subject);
    auto reply =
        Rest("POST", "/api/v1/registry/certificate/sign",
             json({{"public_key", public_key}, {"subject_ip_or_dns", c.subject}}).dump(), admin_);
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
      {"not a key",
       json({{"public_key", "bm90IGEga2V5"}, {"subject_ip_or_dns", "localhost"}}).dump(), admin_,
       400},
      {"empty subject", json({{"public_key", public_key}, {"subject_ip_or_dns", ""}}).dump(),
       admin_, 400},
      {"wildcard subject",
       json({{"public_key", public_key}, {"subject_ip_or_dns", "*.example.com"}}).dump(), admin_,
       400},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto reply = Rest("POST", "/api/v1/registry/certificate/sign", r.body, r.bearer);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("errors")) << reply.body;
  }
}

}  // namespace
}  // namespace standins::testing::platform_sim
