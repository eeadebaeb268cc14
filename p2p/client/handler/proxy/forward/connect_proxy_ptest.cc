// The forward proxy behind the real front on 127.0.0.1, with outside clients (curl, openssl
// s_client, aria2c) naming the front as their proxy. The names they ask for never resolve: the
// peer answers every tunnel itself.
#include "p2p/client/handler/proxy/forward/connect_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/handler/proxy/forward/connect_proxy_testutil.h"
#include "p2p/client/handler/proxy/forward/mitm/certificate_testutil.h"
#include "p2p/client/testing/fake_tracker.h"
#include "platform/http/testing/client.h"
#include "platform/http/tls_stream.h"

namespace p2p::client::forward {
namespace {

using p2p::client::application::HttpFrontHandlers;
using p2p::client::application::HttpFrontOptions;
using p2p::client::config::ClientConfigBuilder;
using p2p::common::handler::InternalContext;
using platform::http::testing::CurlRun;
using platform::http::testing::RawConn;
using platform::http::testing::RunCurl;
using testutil::DialFront;

constexpr const char* kDepotryTls = "https://registry.depotry.test:9443/depotry";
constexpr const char* kPing = "/api/v1/peer/ping";
constexpr const char* kBlobPath = "/api/v1/peer/download/generic-local/blob.bin";
constexpr size_t kBlobSize = 5 * 1024 * 1024 + 123;

std::string Blob() {
  std::string blob(kBlobSize, '\0');
  uint32_t x = 2463534242u;
  for (char& c : blob) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return blob;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs a shell command line with its input closed, for at most 30 seconds.
ToolRun RunTool(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen(("timeout 30 " + command + " </dev/null 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The first PEM certificate in a text (s_client -showcerts prints the chain the server sent).
std::string FirstPem(const std::string& text) {
  size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  size_t end = text.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin, end + 25 - begin) + "\n";
}

class ForwardProxyTest : public ::testing::Test {
 protected:
  struct Setup {
    std::string depotry_url = kDepotryTls;
    bool force_tls = false;
    bool front_tls = false;
    commons::Duration idle_timeout = std::chrono::seconds(60);
    ConnectLimits limits = {};
  };

  void Start(Setup setup) {
    auto config = ClientConfigBuilder()
                      .Http(!setup.front_tls)
                      .CertificatesFolderPath(certs_.path() + "/certs")
                      .DepotryUrl(setup.depotry_url)
                      .ForceTls(setup.force_tls)
                      .SelfHttpAddress("peer.local:8089")
                      .SelfGrpcAddress("peer-grpc.local:8088")
                      .Build();
    configService_ = p2p::client::config::NewService(bearer_, config);
    HttpFrontHandlers handlers;
    handlers.generic_proxy = [blob = blob_](InternalContext& c) {
      if (c.Param("filename") != "/generic-local/blob.bin") {
        c.ResponseWriter().SetStatus(404);
        (void)c.ResponseWriter().Write("no such file");
        return;
      }
      (void)c.ResponseWriter().Write(*blob);
    };
    handlers.connect = NewConnectHandler(commons::Context::Background(), configService_,
                                         bearer_.logger, setup.limits);
    ASSERT_TRUE(handlers.connect);
    HttpFrontOptions options{.host = "127.0.0.1",
                             .port = 0,
                             .idle_timeout = setup.idle_timeout,
                             .request_log = [](std::string_view) {}};
    if (setup.front_tls) {
      auto pki = p2p::client::testing::TestPki::Create();
      ASSERT_TRUE(pki);
      frontCa_ = certs_.Write("front-ca.pem", (*pki)->CaPem());
      options.certificate_pem = (*pki)->ServerCertificatePem();
      options.key_pem = (*pki)->ServerKeyPem();
    }
    server_ = application::InitAndListenHttpServer(
        commons::Context::Background(), configService_, bearer_.logger,
        std::make_shared<handler::SystemHttpHandler>(bearer_.logger), std::move(handlers), options);
    auto [ctx, cancel] =
        commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(30));
    auto port = server_->WaitListening(ctx);
    cancel();
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  void TearDown() override {
    if (server_)
      application::CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
    server_.reset();  // waits for the connection threads, which use the fixture
  }

  std::string Front() const { return commons::Sprintf("127.0.0.1:%d", port_); }
  std::string CaFile() const { return certs_.path() + "/certs/tarvos_proxy.crt"; }

  CurlRun Curl(std::vector<std::string> args) {
    auto run = RunCurl(args);
    EXPECT_TRUE(run) << run.error().message();
    return run.value_or(CurlRun{});
  }

  // The certificate the peer presents in a tunnel to `target` for `server_name` (empty: no server
  // name), or "" when the handshake failed.
  std::string PresentedCertificate(const std::string& target, const std::string& server_name) {
    std::string command = "openssl s_client -showcerts -proxy " + Front() + " -connect " + target +
                          (server_name.empty() ? " -noservername" : " -servername " + server_name);
    return FirstPem(RunTool(command).output);
  }

  bool Logged(std::string_view part) {
    return !bearer_.logger->Find(commons::log::Level::kError, part).empty();
  }

  const std::shared_ptr<const std::string> blob_ = std::make_shared<const std::string>(Blob());
  p2p::client::config::testutil::RecordingBearer bearer_;
  commons::sysconfig::testutil::TempDir certs_;
  p2p::client::config::ServicePtr configService_;
  application::HttpServerPtr server_;
  std::string frontCa_;
  uint16_t port_ = 0;
};

TEST_F(ForwardProxyTest, CaFilesAreWrittenAtTheFirstStartOwnerOnly) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  for (const char* name : {"tarvos_proxy.crt", "tarvos_proxy.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((certs_.path() + "/certs/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(ReadFileText(certs_.path() + "/certs/tarvos_proxy.key")
                .rfind("-----BEGIN ECDSA PRIVATE KEY-----", 0),
            0u);
  auto ca = mitm::testutil::InspectCertificate(ReadFileText(CaFile()));
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->common_name, "peer.local");
  EXPECT_TRUE(ca->is_ca);
}

TEST_F(ForwardProxyTest, InterceptsDepotryWithFreshLeavesAndServesTheFrontsRoutes) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const std::string base = "https://registry.depotry.test:9443";
  CurlRun ping = Curl({"-x", "http://" + Front(), "--cacert", CaFile(), base + kPing});
  EXPECT_EQ(ping.status, 200) << ping.errors;
  EXPECT_EQ(ping.body, "ok");
  CurlRun missing = Curl({"-x", "http://" + Front(), "--cacert", CaFile(), base + "/nothing"});
  EXPECT_EQ(missing.status, 404) << missing.errors;
  EXPECT_EQ(missing.body, "404 page not found");

  const std::string ca_pem = ReadFileText(CaFile());
  const std::time_t now = std::time(nullptr);
  std::string serials[2];
  for (std::string& serial : serials) {
    auto leaf = mitm::testutil::InspectCertificate(
        PresentedCertificate("registry.depotry.test:9443", "registry.depotry.test"), ca_pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->common_name, "registry.depotry.test");
    EXPECT_EQ(leaf->dns_names, std::vector<std::string>{"registry.depotry.test"});
    EXPECT_TRUE(leaf->ip_names.empty());
    EXPECT_TRUE(leaf->signed_by_issuer);
    EXPECT_EQ(leaf->key_curve, "secp521r1");
    EXPECT_EQ(leaf->key_bits, 521);
    EXPECT_EQ(leaf->signature_nid, NID_ecdsa_with_SHA512);
    EXPECT_LE(std::abs(leaf->not_before - (now - 3600)), 120);
    EXPECT_EQ(leaf->not_after - leaf->not_before, 24 * 3600);
    serial = leaf->serial_hex;
  }
  EXPECT_NE(serials[0], serials[1]);
}

TEST_F(ForwardProxyTest, OnlyDepotrysAndThePeersOwnNamesAreIntercepted) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  struct Case {
    std::string server_name;
    bool served;
  };
  const Case cases[] = {
      {"registry.depotry.test", true},
      {"peer.local", true},
      {"peer-grpc.local", true},
      {"other.example", false},
      {"registry.depotry.test.other.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    // The CONNECT names Depotry; the hello's name decides.
    std::string pem = PresentedCertificate("registry.depotry.test:9443", c.server_name);
    EXPECT_EQ(!pem.empty(), c.served);
    if (c.served) {
      EXPECT_EQ(mitm::testutil::InspectCertificate(pem)->common_name, c.server_name);
    }
  }
  EXPECT_TRUE(Logged("Custom handshake failed"));
  // No server name and a CONNECT target that is not Depotry: refused as well.
  EXPECT_EQ(PresentedCertificate("10.9.9.9:443", ""), "");
  CurlRun other = Curl({"-x", "http://" + Front(), "--cacert", CaFile(),
                        std::string("https://other.example") + kPing});
  EXPECT_NE(other.exit_code, 0);
  // The peer is still up.
  EXPECT_EQ(Curl({"http://" + Front() + kPing}).body, "ok");
}

TEST_F(ForwardProxyTest, IpAddressedDepotryIsInterceptedWithoutServerName) {
  struct Case {
    std::string host;
    std::string authority;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:9443"}, Case{"::1", "[::1]:9443"}}) {
    SCOPED_TRACE(c.host);
    ASSERT_NO_FATAL_FAILURE(Start({.depotry_url = "https://" + c.authority + "/depotry"}));
    // curl sends no server name for an IP address and checks the IP name of the certificate.
    CurlRun ping =
        Curl({"-x", "http://" + Front(), "--cacert", CaFile(), "https://" + c.authority + kPing});
    EXPECT_EQ(ping.status, 200) << ping.errors;
    EXPECT_EQ(ping.body, "ok");
    auto leaf = mitm::testutil::InspectCertificate(PresentedCertificate(c.authority, ""));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->common_name, c.host);
    EXPECT_EQ(leaf->ip_names, std::vector<std::string>{c.host});
    EXPECT_TRUE(leaf->dns_names.empty());
    CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
    server_.reset();
  }
}

TEST_F(ForwardProxyTest, PlainTunnelsWhenDepotryIsHttpUnlessTlsIsForced) {
  ASSERT_NO_FATAL_FAILURE(Start({.depotry_url = "http://registry.depotry.test:8081/depotry"}));
  // -p: a tunnel for plain HTTP too.
  CurlRun ping = Curl(
      {"-p", "-x", "http://" + Front(), std::string("http://registry.depotry.test:8081") + kPing});
  EXPECT_EQ(ping.status, 200) << ping.errors;
  EXPECT_EQ(ping.body, "ok");
  // A TLS hello in a plain tunnel is no HTTP request: the tunnel closes, the peer stays up.
  CurlRun tls = Curl({"-x", "http://" + Front(), "--cacert", CaFile(),
                      std::string("https://registry.depotry.test:8081") + kPing});
  EXPECT_NE(tls.exit_code, 0);
  EXPECT_EQ(Curl({"http://" + Front() + kPing}).body, "ok");

  CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(
      Start({.depotry_url = "http://registry.depotry.test:8081/depotry", .force_tls = true}));
  ping = Curl({"-x", "http://" + Front(), "--cacert", CaFile(),
               std::string("https://registry.depotry.test:8081") + kPing});
  EXPECT_EQ(ping.body, "ok") << ping.errors;
}

// The front on TLS (an https:// proxy URL): TLS inside TLS, and plain HTTP inside TLS.
TEST_F(ForwardProxyTest, TunnelsInsideTheFrontsTls) {
  ASSERT_NO_FATAL_FAILURE(Start({.front_tls = true}));
  CurlRun ping = Curl({"--proxy", "https://" + Front(), "--proxy-cacert", frontCa_, "--cacert",
                       CaFile(), std::string("https://registry.depotry.test:9443") + kPing});
  EXPECT_EQ(ping.status, 200) << ping.errors;
  EXPECT_EQ(ping.body, "ok");
  CloseHttpServer(*server_, *bearer_.logger, commons::Context::Background());
  server_.reset();

  ASSERT_NO_FATAL_FAILURE(
      Start({.depotry_url = "http://registry.depotry.test:8081/depotry", .front_tls = true}));
  ping = Curl({"-p", "--proxy", "https://" + Front(), "--proxy-cacert", frontCa_,
               std::string("http://registry.depotry.test:8081") + kPing});
  EXPECT_EQ(ping.status, 200) << ping.errors;
  EXPECT_EQ(ping.body, "ok");
}

// A socket stream whose first write carries the CONNECT head in front of the caller's bytes (so
// the TLS hello leaves in the same write), and whose first read takes the CONNECT answer off.
class ConnectFirstStream final : public platform::http::Stream {
 public:
  ConnectFirstStream(platform::http::StreamPtr inner, std::string head)
      : inner_(std::move(inner)), head_(std::move(head)) {}
  commons::Result<size_t> Read(std::span<char> buf) override {
    while (!answered_) {
      char chunk[4096];
      auto got = inner_->Read(chunk);
      if (!got || *got == 0) return got;
      pending_.append(chunk, *got);
      size_t end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      answer_ = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      answered_ = true;
    }
    if (!pending_.empty()) {
      size_t n = std::min(buf.size(), pending_.size());
      std::copy_n(pending_.data(), n, buf.data());
      pending_.erase(0, n);
      return n;
    }
    return inner_->Read(buf);
  }
  bool WaitReadable(Deadline until) override {
    return !pending_.empty() || inner_->WaitReadable(until);
  }
  commons::Status Write(std::span<const std::string_view> pieces) override {
    std::vector<std::string_view> all;
    if (!head_sent_) all.push_back(head_);
    head_sent_ = true;
    all.insert(all.end(), pieces.begin(), pieces.end());
    std::string joined;
    for (auto piece : all) joined += piece;
    std::string_view one = joined;
    return inner_->Write(std::span(&one, 1));
  }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }
  std::string RemoteIp() const override { return inner_->RemoteIp(); }
  uint16_t RemotePort() const override { return inner_->RemotePort(); }
  const std::string& Answer() const { return answer_; }

 private:
  platform::http::StreamPtr inner_;
  const std::string head_;
  bool head_sent_ = false;
  bool answered_ = false;
  std::string answer_;
  std::string pending_;
};

TEST_F(ForwardProxyTest, HelloInTheConnectsWriteAndABareAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  auto socket = DialFront(port_);
  ASSERT_TRUE(socket);
  auto connecting = std::make_unique<ConnectFirstStream>(
      std::move(socket),
      "CONNECT registry.depotry.test:9443 HTTP/1.1\r\nHost: registry.depotry.test:9443\r\n\r\n");
  ConnectFirstStream* raw = connecting.get();
  auto client =
      platform::http::NewTlsClientContext(ReadFileText(CaFile()), "registry.depotry.test");
  ASSERT_TRUE(client) << client.error().message();
  auto tls = platform::http::NewTlsStream(std::move(connecting), *client);
  std::string_view request =
      "GET /api/v1/peer/ping HTTP/1.1\r\nHost: registry.depotry.test\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(tls->Write(std::span(&request, 1)));
  std::string reply;
  char buf[4096];
  while (true) {
    auto got = tls->Read(buf);
    ASSERT_TRUE(got) << got.error().message();
    if (*got == 0) break;
    reply.append(buf, *got);
  }
  EXPECT_EQ(raw->Answer(), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\nok");
}

TEST_F(ForwardProxyTest, CapsAnswer503AndAStalledHandshakeEndsAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(
      Start({.limits = {.handshake_timeout = std::chrono::seconds(1), .max_handshakes = 1}}));
  const std::string connect = "CONNECT registry.depotry.test:9443 HTTP/1.1\r\nHost: x\r\n\r\n";
  auto stalled = RawConn::Dial(port_);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->Send(connect));
  auto answer = (*stalled)->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\n\r\n");

  auto refused = RawConn::Dial(port_);
  ASSERT_TRUE(refused);
  ASSERT_TRUE((*refused)->Send(connect));
  auto reply = (*refused)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 503);

  // The hello never comes: the peer closes the tunnel once the deadline passed.
  auto end = (*stalled)->AtEnd();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(*end);
  EXPECT_TRUE(Logged("Custom handshake failed"));
  // The slot is free again.
  CurlRun ping = Curl({"-x", "http://" + Front(), "--cacert", CaFile(),
                       std::string("https://registry.depotry.test:9443") + kPing});
  EXPECT_EQ(ping.body, "ok") << ping.errors;
}

TEST_F(ForwardProxyTest, TunnelsNestAreCappedAndCloseWhenIdle) {
  ASSERT_NO_FATAL_FAILURE(Start({.depotry_url = "http://registry.depotry.test/depotry",
                                 .idle_timeout = std::chrono::seconds(1),
                                 .limits = {.max_tunnels = 2}}));
  const std::string connect = "CONNECT registry.depotry.test:80 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ping = "GET /api/v1/peer/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  auto open = RawConn::Dial(port_);
  ASSERT_TRUE(open);
  ASSERT_TRUE((*open)->Send(connect));
  ASSERT_TRUE((*open)->ReadUntil("\r\n\r\n"));
  // The tunnel serves one request after another, and a CONNECT inside it opens a second tunnel.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*open)->Send(ping));
    auto reply = (*open)->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
  }
  ASSERT_TRUE((*open)->Send(connect));
  auto answer = (*open)->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE((*open)->Send(ping));
  auto inner = (*open)->ReadReply();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->body, "ok");

  // Two tunnels are open: a third CONNECT is refused.
  auto refused = RawConn::Dial(port_);
  ASSERT_TRUE(refused);
  ASSERT_TRUE((*refused)->Send(connect));
  auto reply = (*refused)->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);

  // Left idle, the tunnel closes after the front's keep-alive time-out, and its slots are free.
  auto end = (*open)->AtEnd();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(*end);
  CurlRun again =
      Curl({"-p", "-x", "http://" + Front(), std::string("http://registry.depotry.test") + kPing});
  EXPECT_EQ(again.body, "ok") << again.errors;
}

TEST_F(ForwardProxyTest, DownloadsThroughAnInterceptedTunnelMatchTheDirectRoute) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  CurlRun direct = Curl({"http://" + Front() + kBlobPath});
  ASSERT_EQ(direct.body.size(), kBlobSize) << direct.errors;
  EXPECT_TRUE(direct.body == *blob_);

  const std::string url = std::string("https://registry.depotry.test:9443") + kBlobPath;
  CurlRun curl = Curl({"-x", "http://" + Front(), "--cacert", CaFile(), url});
  EXPECT_EQ(curl.status, 200) << curl.errors;
  EXPECT_TRUE(curl.body == direct.body);

  const std::string out = certs_.path() + "/aria2";
  ToolRun aria = RunTool("aria2c -q --allow-overwrite=true -x1 -s1 --all-proxy=http://" + Front() +
                         " --ca-certificate=" + CaFile() + " -d " + out + " -o blob.bin " + url);
  ASSERT_EQ(aria.exit_code, 0) << aria.output;
  EXPECT_TRUE(ReadFileText(out + "/blob.bin") == direct.body);
}

}  // namespace
}  // namespace p2p::client::forward
