// The ceilings under piece serving on this machine, each moving MIB MiB over 127.0.0.1 in one
// process (a sending and a receiving thread):
//   tcp:          plain TCP, 2 MiB writes and reads;
//   openssl_tls:  an OpenSSL TLS 1.3 AES-256-GCM connection on the same socket pair (no gRPC),
//                 2 MiB SSL_write and SSL_read calls: the TLS transport ceiling; "_read_ahead"
//                 with OpenSSL's read-ahead;
//   grpc_*:       gRPC GetPiece-shaped streams of pre-serialized 512 KiB messages (no file read,
//                 no copy into a piece buffer, no CRC-32), plain and TLS, one 2 MiB call after
//                 another ("per_piece") and all in one call ("one_call"): the gRPC ceiling.
// Usage: transport_floor_bench CERT KEY [MIB [RUNS]]; prints "NAME: gbps=N" (median of RUNS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "bench/piece_stream/loopback.h"
#include "commons/io/fd_io.h"
#include "p2p/common/pieces/piece_message.h"
#include "p2p/common/pieces/piece_stream.h"

namespace {

namespace pb = com::tarvos::p2p::v1::client;
using p2p::common::pieces::kGetPieceMethod;

constexpr size_t kPiece = 2097152;
constexpr size_t kSub = 524288;

using piece_stream_bench::Die;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A connected TCP pair on 127.0.0.1: {server side, client side}.
std::pair<int, int> SocketPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) Die("connect");
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (server < 0) Die("accept");
  for (int fd : {server, client}) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return {server, client};
}

double Tcp(size_t total) {
  auto [server, client] = SocketPair();
  std::vector<char> out(kPiece, 'x'), in(kPiece);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&, fd = server] {
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::write(fd, out.data(), std::min(out.size(), total - sent));
      if (n <= 0) Die("write");
      sent += static_cast<size_t>(n);
    }
  });
  for (size_t got = 0; got < total;) {
    ssize_t n = ::read(client, in.data(), in.size());
    if (n <= 0) Die("read");
    got += static_cast<size_t>(n);
  }
  sender.join();
  const double s = Seconds(start);
  ::close(server);
  ::close(client);
  return static_cast<double>(total) / 1e9 / s;
}

double OpenSslTls(size_t total, const std::string& cert, const std::string& key, bool readAhead) {
  auto [server, client] = SocketPair();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* c : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384");
    // Records read ahead: one read() for several instead of a header and a body a record.
    if (readAhead) SSL_CTX_set_read_ahead(c, 1);
  }
  if (SSL_CTX_use_certificate_file(sctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("certificate");
  }
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(s, server);
  SSL_set_fd(c, client);
  std::thread handshake([s] {
    if (SSL_accept(s) != 1) Die("SSL_accept");
  });
  if (SSL_connect(c) != 1) Die("SSL_connect");
  handshake.join();
  if (std::string(SSL_get_cipher_name(c)) != "TLS_AES_256_GCM_SHA384") Die("cipher");
  std::vector<char> out(kPiece, 'x'), in(kPiece);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (size_t sent = 0; sent < total;) {
      int n = SSL_write(s, out.data(), static_cast<int>(std::min(out.size(), total - sent)));
      if (n <= 0) Die("SSL_write");
      sent += static_cast<size_t>(n);
    }
  });
  for (size_t got = 0; got < total;) {
    int n = SSL_read(c, in.data(), static_cast<int>(in.size()));
    if (n <= 0) Die("SSL_read");
    got += static_cast<size_t>(n);
  }
  sender.join();
  const double secs = Seconds(start);
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  ::close(server);
  ::close(client);
  return static_cast<double>(total) / 1e9 / secs;
}

// GetPiece answered from four pre-serialized 512 KiB messages; piece number -1 streams `total`
// bytes in one call.
class PreSerialized final : public grpc::Service {
 public:
  explicit PreSerialized(size_t total) : total_(total) {
    auto data = std::make_shared<std::string>(kSub, 'x');
    message_ = p2p::common::pieces::PieceMessage(*data, data);
    AddMethod(new grpc::internal::RpcServiceMethod(
        kGetPieceMethod, grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<PreSerialized, pb::GetPieceRequest,
                                                   grpc::ByteBuffer>(
            [](PreSerialized* self, grpc::ServerContext*, const pb::GetPieceRequest* request,
               grpc::ServerWriter<grpc::ByteBuffer>* writer) {
              const size_t bytes = request->piecenumber() < 0 ? self->total_ : kPiece;
              for (size_t sent = 0; sent < bytes; sent += kSub) {
                if (!writer->Write(self->message_)) return grpc::Status::CANCELLED;
              }
              return grpc::Status::OK;
            },
            this)));
  }

 private:
  const size_t total_;
  grpc::ByteBuffer message_;
};

double Grpc(const std::shared_ptr<grpc::Channel>& channel, size_t total, bool oneCall) {
  p2p::common::pieces::RawPieceStub raw(channel);
  grpc::ByteBuffer message;
  size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got < total) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pb::GetPieceRequest request;
    request.set_piecenumber(oneCall ? -1 : 0);
    auto reader = raw.GetPiece(&call, request);
    while (reader->Read(&message)) got += message.Length();
    grpc::Status st = reader->Finish();
    if (!st.ok()) Die("GetPiece: " + st.error_message());
  }
  return static_cast<double>(got) / 1e9 / Seconds(start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: transport_floor_bench CERT KEY [MIB [RUNS]]\n");
    return 2;
  }
  const size_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024) << 20;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  auto cert = commons::io::ReadFile(argv[1]);
  auto key = commons::io::ReadFile(argv[2]);
  if (!cert || !key) Die("cannot read the certificate or its key");

  PreSerialized service(total);
  auto loop = piece_stream_bench::StartLoopback(service, *cert, *key);
  auto tlsChannel = loop.tls, plainChannel = loop.plain;

  std::vector<double> tcp, ssl, ssl2, gtp, gpp, gto, gpo;
  for (int r = 0; r < runs; ++r) {
    tcp.push_back(Tcp(total));
    ssl.push_back(OpenSslTls(total, argv[1], argv[2], false));
    ssl2.push_back(OpenSslTls(total, argv[1], argv[2], true));
    gtp.push_back(Grpc(tlsChannel, total, false));
    gpp.push_back(Grpc(plainChannel, total, false));
    gto.push_back(Grpc(tlsChannel, total, true));
    gpo.push_back(Grpc(plainChannel, total, true));
  }
  std::printf("tcp: gbps=%.3f\n", Median(tcp));
  std::printf("openssl_tls: gbps=%.3f\n", Median(ssl));
  std::printf("openssl_tls_read_ahead: gbps=%.3f\n", Median(ssl2));
  std::printf("grpc_tls_per_piece: gbps=%.3f\n", Median(gtp));
  std::printf("grpc_plain_per_piece: gbps=%.3f\n", Median(gpp));
  std::printf("grpc_tls_one_call: gbps=%.3f\n", Median(gto));
  std::printf("grpc_plain_one_call: gbps=%.3f\n", Median(gpo));
  loop.server->Shutdown(std::chrono::system_clock::now());
  return 0;
}
