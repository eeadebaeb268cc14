// The proxied client against depotry-sim, which serves absolute-form requests as a proxy does
// and journals what it receives.
#include "access/client/rest/http_client.h"

#include "access/client/join/credentials.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/io/reader.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::rest {
namespace {

using ::standins::testing::DepotrySim;
using ::standins::testing::JournalHeader;

TEST(HttpClientProxyTest, ProxyCredentialsTravelApartFromTheAddressWhateverTheyHold) {
  auto sim = DepotrySim::Start();
  ASSERT_TRUE(sim) << sim.error().message();
  ResetHttpClientsForTest();
  // Only the proxy can answer: the target's host does not resolve.
  const std::string target = "http://target.invalid:8081/api/system/service_id";
  commons::http::header::Header headers;
  headers.Set("Authorization", (*sim)->Bearer());

  struct Case {
    std::string user;
    std::string password;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"u@x", "p:w/%", "Basic dUB4OnA6dy8l"},
      {"u", "p", "Basic dTpw"},
      {"u", "", "Basic dTo="},
      {"", "p", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*sim)->Reset());
    ProxyConfig config;
    config.Enable = true;
    config.Host = "127.0.0.1";
    config.Port = (*sim)->port();
    config.User = c.user;
    config.Password = c.password;
    // Each build re-points the one proxied client at the settings of the moment.
    auto credentials =
        join::NewCredentialsService("http://127.0.0.1:1", "http://127.0.0.1:1/access", "");
    credentials->SetProxy(true, [config] { return std::make_pair(true, config); });
    auto sent = credentials->GetHttpClient()->Get(target, headers);
    ASSERT_FALSE(sent.Err) << c.user << ": " << sent.Err->message();
    auto body = commons::io::ReadAll(*sent.Response->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "tvdep@sim-node");
    auto journal = (*sim)->Journal();
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->size(), 1u);
    const auto& entry = (*journal)[0];
    EXPECT_TRUE(entry["absolute_form"].get<bool>()) << c.user;
    EXPECT_EQ(entry["target"].get<std::string>(), target);
    EXPECT_EQ(JournalHeader(entry, "Proxy-Authorization"), c.want) << c.user;
  }

  // Credentials that do not ask for the proxy go direct, though one is configured.
  auto direct = join::NewCredentialsService("http://127.0.0.1:1", "http://127.0.0.1:1/access", "");
  auto sent = direct->GetHttpClient()->Get(target, headers);
  ASSERT_TRUE(sent.Err);
  EXPECT_FALSE(sent.Response);
  ResetHttpClientsForTest();
}

}  // namespace
}  // namespace access_client::rest
