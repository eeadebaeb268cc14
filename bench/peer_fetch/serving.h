// What the peer-network benches share: the command line's served file and TLS pair, a bearer
// that logs nothing, one certificate as the root pool of the peer connections, the serving side's
// download-token check (the offline access client over a test token key) with a token for one
// file name, the TLS ProviderResource servers, and the process figures printed last.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "commons/crypto/primitives.h"
#include "commons/io/fd_io.h"
#include "commons/log/logger.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/common/rpc/message_size.h"
#include "standins/testing/token_keys.h"

namespace peer_bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// RUNS, the argument at `runsAt` (3 when absent); fewer than `runsAt` arguments print `usage`
// and end the program.
inline int RunsOrUsage(int argc, char** argv, int runsAt, const char* usage) {
  if (argc < runsAt) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return argc > runsAt ? std::max(1, std::atoi(argv[runsAt])) : 3;
}

// FILE CERT KEY of the command line (argv[1..3]): the file served under `name` and the PEM of
// the servers' certificate and key. Ends the program when one cannot be read.
struct ServedFile {
  std::string certPem, keyPem;
  std::shared_ptr<p2p::common::pieces::FileStore> store;
  p2p::common::pieces::FileInfoPtr info;
};

inline ServedFile OpenServedFile(char** argv, const std::string& name) {
  ServedFile f;
  auto cert = commons::io::ReadFile(argv[2]);
  auto key = commons::io::ReadFile(argv[3]);
  if (!cert || !key) Fail("cannot read the certificate or its key");
  f.certPem = std::move(*cert);
  f.keyPem = std::move(*key);
  auto store = p2p::common::pieces::FileStore::Open(name, argv[1]);
  if (!store) Fail(store.error().message());
  f.store = std::move(*store);
  auto info = f.store->FileInfoByFilename(commons::Context::Background(), name);
  if (!info) Fail(info.error().message());
  f.info = std::move(*info);
  return f;
}

class QuietBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

// The servers' certificate as the one root of the peer connections.
class OneRoot final : public p2p::client::certificate::ClientCertificateService {
 public:
  explicit OneRoot(const std::string& pem) { pool_.AppendCertsFromPem(pem); }
  const p2p::client::certificate::CertPool& GetCertificatePool(
      const commons::Context&) const override {
    return pool_;
  }

 private:
  p2p::client::certificate::CertPool pool_;
};

// The serving side's configuration (up to eight peers served at once) and token check, and a
// download token for `name` good for an hour. Ends the program when a step fails.
struct TokenServing {
  std::unique_ptr<standins::testing::TestTokenKey> key;
  p2p::common::access_wrapper::AccessWrapperPtr access;
  p2p::common::config::CommonConfigSupplier supplier;
  p2p::common::authentication::CommonAuthServicePtr auth;
  std::string token;
};

inline TokenServing StartTokenServing(const p2p::common::LoggerBearer& bearer,
                                      const std::string& name) {
  TokenServing s;
  auto key = standins::testing::TestTokenKey::Create();
  if (!key) Fail(key.error().message());
  s.key = std::move(*key);
  auto serving = std::make_shared<p2p::common::config::InMemoryCommonConfig>();
  auto values = serving->Values();
  values.MaximumPeersToServe = 8;
  serving->Set(values);
  s.supplier = [serving] { return p2p::common::config::CommonConfigPtr(serving); };
  auto access = p2p::common::access_wrapper::InitAccessClient(s.key->certificate_der(), *serving,
                                                              commons::log::NilLogger());
  if (!access) Fail(access.error().message());
  s.access = *access;
  s.auth = p2p::common::authentication::NewCommonAuthService(
      bearer, p2p::common::authentication::VerifierOf(s.access->GetPermissionLessTokenService()));
  const int64_t now = std::time(nullptr);
  auto token =
      s.key->Mint({{"aud", {"tvdep@*"}},
                   {"sub", "users/bench"},
                   {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(name) + ":read"},
                   {"iat", now},
                   {"exp", now + 3600},
                   {"jti", "bench"}});
  if (!token) Fail(token.error().message());
  s.token = *token;
  return s;
}

// One ProviderResource server on 127.0.0.1 over TLS, under the peer network's message-size
// limit: the shared library's piece serving of the file's store, one pread a piece, no throttle.
struct ProviderServer {
  std::unique_ptr<p2p::common::handler::ProviderResourceServer> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

inline ProviderServer StartProviderServer(const TokenServing& serving,
                                          const p2p::common::LoggerBearer& bearer,
                                          const ServedFile& file) {
  const commons::Context bg = commons::Context::Background();
  ProviderServer s;
  auto files = p2p::common::pieces::NewDefaultFileService(bg, serving.supplier, bearer, file.store);
  s.service = p2p::common::handler::NewFileProviderResource(bg, serving.supplier, bearer, files,
                                                            serving.auth);
  grpc::ServerBuilder builder;
  grpc::SslServerCredentialsOptions creds;
  creds.pem_key_cert_pairs.push_back({file.keyPem, file.certPem});
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(creds), &s.port);
  builder.RegisterService(s.service.get());
  p2p::common::rpc::ApplyMessageSizeLimit(builder, 2000);
  s.server = builder.BuildAndStart();
  if (!s.server || s.port == 0) Fail("a server did not start");
  return s;
}

// The last lines of these benches: the peak RSS of the process (servers and downloader together)
// and the CPU count.
inline void PrintProcessFigures() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_rss_mib=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("cpus=%u\n", std::thread::hardware_concurrency());
}

}  // namespace peer_bench
