// The piece stream benches' server: one service on 127.0.0.1 behind TLS (the given certificate and
// key) and plain text, with a channel to each, both ends under the peer network's message-size
// limit; `tune` may add channel arguments to both ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "p2p/common/rpc/message_size.h"

namespace piece_stream_bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Loopback {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> tls, plain;
  int tlsPort = 0;
};

inline Loopback StartLoopback(
    grpc::Service& service, const std::string& certPem, const std::string& keyPem,
    const std::function<void(grpc::ServerBuilder&, grpc::ChannelArguments&)>& tune = {}) {
  grpc::ServerBuilder builder;
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({keyPem, certPem});
  int tlsPort = 0, plainPort = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tlsPort);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plainPort);
  builder.RegisterService(&service);
  p2p::common::rpc::ApplyMessageSizeLimit(builder, 2000);
  grpc::ChannelArguments args;
  p2p::common::rpc::ApplyMessageSizeLimit(args, 2000);
  if (tune) tune(builder, args);
  Loopback l;
  l.server = builder.BuildAndStart();
  if (!l.server || tlsPort == 0 || plainPort == 0) Die("the server did not start");
  l.tlsPort = tlsPort;
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = certPem;
  l.tls = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(tlsPort),
                                    grpc::SslCredentials(trust), args);
  l.plain = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(plainPort),
                                      grpc::InsecureChannelCredentials(), args);
  return l;
}

}  // namespace piece_stream_bench
