#include "access/client/join/credentials.h"

#include <gtest/gtest.h>

namespace access_client::join {
namespace {

using E = EndPointsType;

TEST(CredentialsTest, EveryEndpointOfBothKinds) {
  auto access = NewCredentialsService("http://d", "http://a", "tok");
  auto depotry = NewCredentialsService("http://d", "", "tok");
  ASSERT_NE(dynamic_cast<AccessCredentials*>(access.get()), nullptr);
  ASSERT_NE(dynamic_cast<BinMgrCredentials*>(depotry.get()), nullptr);
  struct Case {
    EndPointsType kind;
    std::string viaAccess, viaDepotry;
  } cases[] = {
      {E::kOpenIdAuth, "http://d/api/system/gateway/openid/auth/",
       "http://d/api/system/gateway/openid/auth/"},
      {E::kLogin, "http://d/api/security/auth/login", "http://d/api/security/auth/login"},
      {E::kAdminToken, "http://d/api/security/access/admin/token",
       "http://d/api/security/access/admin/token"},
      {E::kOpenIdInfo, "http://d/api/system/gateway/openid/info/",
       "http://d/api/system/gateway/openid/info/"},
      {E::kDepotryGroups, "http://d/api/security/groups", "http://d/api/security/groups"},
      {E::kDepotryServiceId, "http://d/api/system/service_id", "http://d/api/system/service_id"},
      {E::kToken, "http://a/api/v1/oauth/token", "http://d/api/access/api/v1/oauth/token"},
      {E::kTokenVerify, "http://a/api/v1/auth/verify", "http://d/api/access/api/v1/auth/verify"},
      {E::kTokenRevoke, "http://a/api/v1/oauth/token/revoke",
       "http://d/api/access/api/v1/oauth/token/revoke"},
      {E::kRootCertificate, "http://a/api/v1/cert/root", "http://d/api/access/api/v1/cert/root"},
      {E::kUsers, "http://a/api/v1/users", "http://d/api/access/api/v1/users"},
      {E::kPermissions, "http://a/api/v1/permissions", "http://d/api/access/api/v1/permissions"},
      {E::kImport, "http://a/api/v1/import/entities", "http://d/api/access/api/v1/import/entities"},
      {E::kRegistry, "http://a/api/v1/registry", "http://d/api/access/api/v1/registry"},
      {E::kJoin, "http://a/api/v1/registry/join", "http://d/api/access/api/v1/registry/join"},
      {E::kGroups, "http://a/api/v1/groups", "http://d/api/access/api/v1/groups"},
      {E::kPing, "http://a/api/v1/system/ping", "http://d/api/access/api/v1/system/ping"},
      {E::kConnectionInfo, "http://a/api/v1/system/connection_info",
       "http://d/api/access/api/v1/system/connection_info"},
      {E::kSignCertificate, "http://a/api/v1/registry/certificate/sign", ""},
      {E::kCaCertificate, "http://a/api/v1/cert/ca", "http://d/api/access/api/v1/cert/ca"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access->GetFullUrl(c.kind), c.viaAccess) << static_cast<int>(c.kind);
    EXPECT_EQ(depotry->GetFullUrl(c.kind), c.viaDepotry) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(access->GetAccessUrl(), "http://a");
  EXPECT_EQ(depotry->GetAccessUrl(), "");
  EXPECT_EQ(depotry->GetBinMgrUrl(), "http://d");
  EXPECT_EQ(depotry->GetAdminToken(), "tok");
}

TEST(CredentialsTest, EdgeCases) {
  // Plain concatenation.
  auto slash = NewCredentialsService("http://d/", "http://a/", "");
  EXPECT_EQ(slash->GetFullUrl(E::kJoin), "http://a//api/v1/registry/join");
  EXPECT_EQ(slash->GetFullUrl(E::kDepotryServiceId), "http://d//api/system/service_id");

  commons::http::header::Header headers;
  headers.Set("authorization", "Basic old");
  slash->SetAuthHeader(headers);
  EXPECT_EQ(headers.Values("Authorization"), std::vector<std::string>{"Bearer "});
  slash->SetAdminToken("t2");
  slash->SetAuthHeader(headers);
  EXPECT_EQ(headers.Get("Authorization"), "Bearer t2");

  // A record made empty, as the offline client makes it, has no table until one is built.
  AccessCredentials empty;
  EXPECT_EQ(empty.GetFullUrl(E::kPing), "");
  EXPECT_EQ(empty.GetFullUrl(E::kRootCertificate), "");
  empty.SetUrl("http://d2", "http://a2");
  EXPECT_EQ(empty.GetFullUrl(E::kPing), "http://a2/api/v1/system/ping");
}

}  // namespace
}  // namespace access_client::join
