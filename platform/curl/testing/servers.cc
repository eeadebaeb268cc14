#include "platform/curl/testing/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commons/io/fd_io.h"

namespace platform::curl::testing {

LoopbackServer::LoopbackServer(Handler handler, bool raw)
    : handler_(std::move(handler)), raw_(raw) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

LoopbackServer::~LoopbackServer() {
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  thread_.join();
}

std::vector<Seen> LoopbackServer::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void LoopbackServer::Write(int fd, std::string_view bytes) {
  (void)commons::io::SendAll(fd, bytes, "");  // a client that went away reads what came
}

void LoopbackServer::Loop() {
  for (;;) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    Seen request;
    if (!raw_) {
      request = ReadRequest(fd);
      std::lock_guard lock(mu_);
      seen_.push_back(request);
    }
    handler_(fd, request);
    close(fd);
  }
}

Seen LoopbackServer::ReadRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {data, ""};
    data.append(buf, static_cast<size_t>(n));
  }
  Seen seen{data.substr(0, end + 4), data.substr(end + 4)};
  size_t length = 0;
  if (auto pos = seen.head.find("Content-Length: "); pos != std::string::npos) {
    length = std::stoul(seen.head.substr(pos + 16));
  }
  while (seen.body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.body.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

TlsServer::TlsServer() {
  ctx_ = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  server_ =
      std::make_unique<LoopbackServer>([this](int fd, const Seen&) { Serve(fd); }, /*raw=*/true);
}

TlsServer::~TlsServer() {
  server_.reset();
  SSL_CTX_free(ctx_);
}

void TlsServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace platform::curl::testing
