#include "platform/http/tls_stream.h"

#include "platform/http/server.h"
#include "platform/http/testing/client.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace platform::http {
namespace {

struct TlsPem {
  std::string cert;
  std::string key;
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// A self-signed P-256 certificate for "localhost", which a client then trusts as its CA.
TlsPem SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {BioText(cert_bio), BioText(key_bio)};
}

std::pair<StreamPtr, StreamPtr> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {NewSocketStream(fds[0]), NewSocketStream(fds[1])};
}

// Reads exactly `n` bytes, or what came before the end.
std::string ReadN(Stream& s, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    auto got = s.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

commons::Status WriteText(Stream& s, std::string_view text) { return s.Write(std::span(&text, 1)); }

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = SelfSigned();
    auto server = NewTlsServerContext(pem_.cert, pem_.key);
    ASSERT_TRUE(server) << server.error().message();
    auto client = NewTlsClientContext(pem_.cert, "localhost");
    ASSERT_TRUE(client) << client.error().message();
    server_ = *server;
    client_ = *client;
  }

  TlsPem pem_;
  TlsContextPtr server_;
  TlsContextPtr client_;
};

// One layer over a socket, and TLS inside TLS: the same code must carry both, with a large reply
// written while the other side reads.
TEST_F(TlsStreamTest, CarriesBytesOverASocketAndInsideAnotherTlsStream) {
  for (int layers : {1, 2}) {
    SCOPED_TRACE(layers);
    auto [a, b] = SocketPair();
    StreamPtr server = std::move(a);
    StreamPtr client = std::move(b);
    for (int i = 0; i < layers; ++i) {
      server = NewTlsStream(std::move(server), server_);
      client = NewTlsStream(std::move(client), client_);
    }
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    std::thread peer([&] {
      EXPECT_EQ(ReadN(*server, 4), "ping");
      EXPECT_TRUE(WriteText(*server, big));
      server->CloseWrite();
    });
    ASSERT_TRUE(WriteText(*client, "ping"));
    EXPECT_EQ(ReadN(*client, big.size() + 1), big);  // then the end
    peer.join();
  }
}

TEST_F(TlsStreamTest, AWaitForATrickledHandshakeEndsAtItsDeadline) {
  auto [a, b] = SocketPair();
  StreamPtr server = NewTlsStream(std::move(a), server_);
  // The first bytes of a TLS record header, and then nothing.
  ASSERT_TRUE(WriteText(*b, std::string("\x16\x03\x01", 3)));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  EXPECT_FALSE(server->WaitReadable(until));
}

// A picking server sees each hello's name; a refusal fails that handshake with the picker's
// error, and a handshake run on its own ends at its deadline.
TEST_F(TlsStreamTest, APickingServerChoosesPerHandshakeAndHandshakesOnItsOwn) {
  std::vector<std::string> asked;
  std::mutex mu;
  auto picking = NewTlsServerContext([&](std::string_view name) -> commons::Result<TlsIdentity> {
    std::lock_guard lock(mu);
    asked.emplace_back(name);
    if (name != "localhost") {
      return commons::Unexpected(commons::Errorf("no certificate for %q", name));
    }
    return TlsIdentity{pem_.cert, pem_.key};
  });
  ASSERT_TRUE(picking);
  for (std::string name : {"localhost", "elsewhere"}) {
    SCOPED_TRACE(name);
    auto client_ctx = NewTlsClientContext(pem_.cert, name);
    ASSERT_TRUE(client_ctx);
    auto [a, b] = SocketPair();
    StreamPtr server = NewTlsStream(std::move(a), *picking);
    StreamPtr client = NewTlsStream(std::move(b), *client_ctx);
    std::thread peer([&client] { (void)WriteText(*client, "ping"); });
    auto done = TlsHandshake(*server, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (name == "localhost") {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(ReadN(*server, 4), "ping");
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().message().find("no certificate for \"elsewhere\""), std::string::npos)
          << done.error().message();
      server.reset();  // the client's handshake ends with the connection
    }
    peer.join();
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "elsewhere"}));

  auto [a, b] = SocketPair();
  StreamPtr silent = NewTlsStream(std::move(a), *picking);
  auto done =
      TlsHandshake(*silent, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(commons::kinds::kDeadlineExceeded));
}

TEST_F(TlsStreamTest, AClientThatSpeaksNoTlsGetsAReadError) {
  auto [a, b] = SocketPair();
  StreamPtr server = NewTlsStream(std::move(a), server_);
  ASSERT_TRUE(WriteText(*b, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[16];
  EXPECT_FALSE(server->Read(buf));
}

TEST_F(TlsStreamTest, AClientRefusesAServerItDoesNotTrust) {
  TlsPem other = SelfSigned();
  auto stranger = NewTlsClientContext(other.cert, "localhost");
  ASSERT_TRUE(stranger);
  auto [a, b] = SocketPair();
  StreamPtr server = NewTlsStream(std::move(a), server_);
  StreamPtr client = NewTlsStream(std::move(b), *stranger);
  std::thread peer([&] {
    char buf[16];
    (void)server->Read(buf);
  });
  EXPECT_FALSE(WriteText(*client, "ping"));
  client->Abort();
  server->Abort();
  peer.join();
}

TEST_F(TlsStreamTest, UnusableCertificatesAreErrors) {
  TlsPem other = SelfSigned();
  EXPECT_FALSE(NewTlsServerContext("not a certificate", pem_.key));
  EXPECT_FALSE(NewTlsServerContext(pem_.cert, "not a key"));
  EXPECT_FALSE(NewTlsServerContext(pem_.cert, other.key));  // the key of another certificate
  auto missing = LoadTlsServerContext("/nonexistent/tarvos_peer.crt", "/nonexistent/k");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/tarvos_peer.crt"), std::string::npos);
}

StreamPtr DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return NewSocketStream(fd);
}

TEST_F(TlsStreamTest, AServerWithAContextSpeaksTlsOnItsListener) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/ping", [](Request& r, ResponseWriter& w) {
    (void)w.Write("OK from " + r.RemoteIp());
  }));
  auto server = NewServer({.tls = server_}, AsHandler(router));
  ASSERT_TRUE(server->Start());
  std::thread serving([&] { (void)server->Serve(); });

  StreamPtr client = NewTlsStream(DialLoopback(server->port()), client_);
  ASSERT_TRUE(WriteText(*client, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string reply = ReadN(*client, 1 << 20);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nOK from 127.0.0.1")) << reply;

  server->Shutdown();
  serving.join();
}

// Idle TLS connections wait on the server's poller like plain ones, handshake done or not, and
// are served again when their next request comes.
TEST_F(TlsStreamTest, IdleTlsConnectionsHoldNoThreads) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/ping", [](Request&, ResponseWriter& w) { (void)w.Write("OK"); }));
  auto server = NewServer({.tls = server_}, AsHandler(router));
  ASSERT_TRUE(server->Start());
  std::thread serving([&] { (void)server->Serve(); });

  std::vector<StreamPtr> silent;  // connected, no handshake yet
  std::vector<StreamPtr> served;
  const std::string_view request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  auto ping = [&](Stream& s) {
    ASSERT_TRUE(WriteText(s, request));
    std::string reply = ReadN(s, 38);  // status line, two headers and "OK" are more than that
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    char rest[512];
    while (s.WaitReadable(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
      auto n = s.Read(rest);
      if (!n || *n == 0) break;
      reply.append(rest, *n);
      if (reply.ends_with("\r\n\r\nOK")) break;
    }
    EXPECT_TRUE(reply.ends_with("\r\n\r\nOK")) << reply;
  };
  auto open = [&](size_t n) {
    while (served.size() < n) {
      served.push_back(NewTlsStream(DialLoopback(server->port()), client_));
      ASSERT_NO_FATAL_FAILURE(ping(*served.back()));
      silent.push_back(DialLoopback(server->port()));
    }
  };
  ASSERT_NO_FATAL_FAILURE(open(5));
  int with5 = testing::SettledThreadCount();
  ASSERT_NO_FATAL_FAILURE(open(60));
  int with60 = testing::SettledThreadCount();
  EXPECT_LE(with60, with5 + 5) << with5 << " threads with 5, " << with60 << " with 60";
  for (auto& s : served) ASSERT_NO_FATAL_FAILURE(ping(*s));

  server->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace platform::http
