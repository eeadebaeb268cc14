#include "p2p/common/os_certificate_provider/os_certificate_provider.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"

namespace p2p::common::os_certificate_provider {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

std::vector<std::string> ParsePems(std::string_view pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return out;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    out.emplace_back(data, static_cast<size_t>(n));
  }
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

const char* EnvOr(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

bool CertPool::AppendCertsFromPem(std::string_view pem) {
  bool added = false;
  for (std::string& c : ParsePems(pem)) {
    if (std::find(pems_.begin(), pems_.end(), c) != pems_.end()) continue;
    pems_.push_back(std::move(c));
    added = true;
  }
  return added;
}

std::string CertPool::PemRoots() const {
  std::string out;
  for (const std::string& c : pems_) out += c;
  return out;
}

x509_store_st* CertPool::NewX509Store() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const std::string& c : pems_) {
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(c.data(), static_cast<int>(c.size())));
    std::unique_ptr<X509, X509Free> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)
                                            : nullptr);
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
  return store;
}

CertPool InitOsPool(const commons::Context& ctx, commons::log::Logger& logger) {
  CertPool pool;
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string dir = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::string firstError;
  auto text = commons::io::ReadFile(file);
  if (text) {
    pool.AppendCertsFromPem(*text);
  } else {
    firstError = text.error().message();
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (auto pem = commons::io::ReadFile(entry.path().string())) pool.AppendCertsFromPem(*pem);
  }
  if (pool.Size() == 0) {
    if (firstError.empty()) firstError = commons::Sprintf("no certificates in %s or %s", file, dir);
    logger.Warningfc(ctx,
                     "Failed resolving system certificate pool, using provided certificates only; "
                     "error: %v",
                     firstError);
    return CertPool();
  }
  logger.Infofc(ctx, "System cert pool contents were loaded as trusted CAs for TLS communication");
  return pool;
}

}  // namespace p2p::common::os_certificate_provider
