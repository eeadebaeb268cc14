#include "p2p/client/handler/proxy/forward/connect_proxy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::forward {
namespace {

using p2p::client::config::ClientConfigBuilder;

// Start-up failures stop the peer: the handler is not built and the panic says why.
TEST(ConnectHandlerTest, StartUpFailuresPanic) {
  commons::sysconfig::testutil::TempDir dir;
  const std::string not_a_folder = dir.Write("file", "x");
  const std::string broken = dir.path() + "/broken";
  dir.Write("broken/tarvos_proxy.crt", "not a certificate");
  dir.Write("broken/tarvos_proxy.key", "not a key");
  struct Case {
    std::string name;
    ClientConfigBuilder config;
    std::string panic;
  };
  const Case cases[] = {
      {"depotry url",
       ClientConfigBuilder().CertificatesFolderPath(dir.path() + "/ok").DepotryUrl("http://a b/"),
       "couldn't parse depotry url "},
      {"folder is a file", ClientConfigBuilder().CertificatesFolderPath(not_a_folder),
       "is not a folder"},
      {"files hold no pair", ClientConfigBuilder().CertificatesFolderPath(broken),
       "tarvos_proxy.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p2p::client::config::testutil::RecordingBearer bearer;
    auto service = p2p::client::config::NewService(bearer, ClientConfigBuilder(c.config).Build());
    try {
      (void)NewConnectHandler(commons::Context::Background(), service, bearer.logger);
      ADD_FAILURE() << "no panic";
    } catch (const commons::PanicError& e) {
      EXPECT_NE(std::string(e.what()).find(c.panic), std::string::npos) << e.what();
    }
  }
}

TEST(ConnectHandlerTest, SecureWhenDepotryIsHttpsExactlyOrTlsIsForced) {
  commons::sysconfig::testutil::TempDir dir;
  auto ca = mitm::LoadOrCreateForgeryCa(commons::Context::Background(), dir.path(),
                                        "http://peer.local:8089");
  ASSERT_TRUE(ca);
  struct Case {
    std::string url;
    bool force;
    bool secure;
  };
  const Case cases[] = {
      {"https://registry.example/depotry", false, true},
      {"http://registry.example/depotry", false, false},
      {"HTTPS://registry.example/depotry", false, false},
      {"http://registry.example/depotry", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    p2p::client::config::testutil::RecordingBearer bearer;
    auto service = p2p::client::config::NewService(
        bearer, ClientConfigBuilder().DepotryUrl(c.url).ForceTls(c.force).Build());
    auto proxy = NewProxy(commons::Context::Background(), bearer.logger, service, *ca);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->IsDepotrySecure(), c.secure);
  }
}

}  // namespace
}  // namespace p2p::client::forward
