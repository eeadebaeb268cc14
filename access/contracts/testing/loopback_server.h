// A gRPC server on 127.0.0.1 at a port the kernel picks, for tests that cross a real connection.
//
//   auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&svc); });
//   auto stub = Svc::NewStub(server->NewChannel());
//   grpc::ClientContext context;
//   BoundCall(context);
//
// The services registered by `configure` must outlive the server, which shuts down (cancelling
// calls still running) when destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace access_contracts {

class LoopbackServer {
 public:
  // `configure` registers services and sets limits or interceptors before the server starts.
  // Null when the server does not start.
  static std::unique_ptr<LoopbackServer> Start(
      const std::function<void(grpc::ServerBuilder&)>& configure);
  ~LoopbackServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A new plain-text channel to the server.
  std::shared_ptr<grpc::Channel> NewChannel(
      const grpc::ChannelArguments& args = grpc::ChannelArguments()) const;

 private:
  LoopbackServer(std::unique_ptr<grpc::Server> server, int port)
      : server_(std::move(server)), port_(port) {}

  std::unique_ptr<grpc::Server> server_;
  int port_;
};

// Gives a call a deadline, so a server that hangs fails the test instead of stalling it.
void BoundCall(grpc::ClientContext& context);

}  // namespace access_contracts
