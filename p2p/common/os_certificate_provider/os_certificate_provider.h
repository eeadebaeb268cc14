// The system's trusted certificate authorities, for the peer's TLS clients. OpenSSL stays out of
// this header: the pool hands gRPC its PEM roots and OpenSSL a new store.
//
// A pool is not synchronised: fill it at start-up, then share it read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger.h"

struct x509_store_st;

namespace p2p::common::os_certificate_provider {

class CertPool {
 public:
  // Adds the PEM certificates of `pem`; true when at least one was new to the pool.
  bool AppendCertsFromPem(std::string_view pem);
  // The pool's certificates as PEM, for grpc::SslCredentialsOptions::pem_root_certs.
  std::string PemRoots() const;
  size_t Size() const { return pems_.size(); }
  // A new OpenSSL store holding the pool's certificates; the caller frees it (X509_STORE_free).
  x509_store_st* NewX509Store() const;

 private:
  std::vector<std::string> pems_;  // one certificate each, re-encoded, no duplicates
};

// The system pool from OpenSSL's default locations (SSL_CERT_FILE, SSL_CERT_DIR when set).
// When it cannot be loaded the warning names the error and the pool is empty.
CertPool InitOsPool(const commons::Context& ctx, commons::log::Logger& logger);

}  // namespace p2p::common::os_certificate_provider
