#include "access/contracts/testing/loopback_server.h"

#include <chrono>

namespace access_contracts {

std::unique_ptr<LoopbackServer> LoopbackServer::Start(
    const std::function<void(grpc::ServerBuilder&)>& configure) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  configure(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) return nullptr;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(server), port));
}

LoopbackServer::~LoopbackServer() { server_->Shutdown(std::chrono::system_clock::now()); }

std::shared_ptr<grpc::Channel> LoopbackServer::NewChannel(
    const grpc::ChannelArguments& args) const {
  return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
}

void BoundCall(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

}  // namespace access_contracts
