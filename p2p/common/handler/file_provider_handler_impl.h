// The ProviderResource server of NewFileProviderResource; declared here for tests that look at
// its serving pool.
#pragma once

#include <memory>

#include <grpcpp/support/byte_buffer.h>

#include "commons/log/logger.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/throttle/work_token.h"

namespace p2p::common::handler {

class FileProviderHandler final : public ProviderResourceServer {
 public:
  FileProviderHandler(commons::log::LoggerPtr logger, pieces::FileServicePtr fileService,
                      throttle::WorkTokenPtr workTokenProvider,
                      config::CommonConfigSupplier configSupplier,
                      authentication::CommonAuthServicePtr authClient)
      : logger_(std::move(logger)),
        fileService_(std::move(fileService)),
        workTokenProvider_(std::move(workTokenProvider)),
        configSupplier_(std::move(configSupplier)),
        authClient_(std::move(authClient)) {
    RegisterMethods();
  }

  grpc::Status GetMetaInfo(grpc::ServerContext* call,
                           const com::tarvos::p2p::v1::client::GetMetaInfoRequest* request,
                           com::tarvos::p2p::v1::client::GetMetaInfoResponse* reply);
  // Writes each sub-piece as a pre-serialized message that references the piece read.
  grpc::Status GetPiece(grpc::ServerContext* call,
                        const com::tarvos::p2p::v1::client::GetPieceRequest* request,
                        grpc::ServerWriter<grpc::ByteBuffer>* writer);

  const throttle::WorkToken& WorkTokenProvider() const { return *workTokenProvider_; }

 private:
  void RegisterMethods();
  // The download token checked against the name as received, which must be its own sanitised
  // form; the name to serve.
  commons::Result<std::string> Authorise(const commons::Context& ctx,
                                         const std::string& name) const;

  const commons::log::LoggerPtr logger_;
  const pieces::FileServicePtr fileService_;
  const throttle::WorkTokenPtr workTokenProvider_;
  const config::CommonConfigSupplier configSupplier_;
  const authentication::CommonAuthServicePtr authClient_;
};

}  // namespace p2p::common::handler
