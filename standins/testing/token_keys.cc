#include "standins/testing/token_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <system_error>

#include "commons/base/format.h"
#include "standins/common/jws.h"
#include "standins/common/pki.h"

namespace standins::testing {
namespace {

commons::Status WritePem(const std::string& path, bool key, EVP_PKEY* pkey, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return commons::Unexpected(commons::Errorf("cannot create %s", path));
  const int ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_X509(f, cert);
  const bool closed = std::fclose(f) == 0;
  if (ok != 1 || !closed) return commons::Unexpected(commons::Errorf("cannot write %s", path));
  return {};
}

}  // namespace

commons::Result<std::unique_ptr<TestTokenKey>> TestTokenKey::Create() {
  std::unique_ptr<TestTokenKey> k(new TestTokenKey());
  auto signer = common::TokenSigner::Generate("test token signing");
  if (!signer) return commons::Unexpected(signer.error());
  k->signer_ = std::move(*signer);

  std::string tmpl = (std::filesystem::temp_directory_path() / "token-key-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return commons::Unexpected(commons::Errorf("cannot make a temporary folder"));
  }
  k->dir_ = tmpl;
  k->key_file_ = (k->dir_ / "token-key.pem").string();
  k->cert_file_ = (k->dir_ / "token-cert.pem").string();
  if (auto st = WritePem(k->key_file_, true, k->signer_->key(), nullptr); !st) {
    return commons::Unexpected(st.error());
  }
  if (auto st = WritePem(k->cert_file_, false, nullptr, k->signer_->certificate()); !st) {
    return commons::Unexpected(st.error());
  }
  auto der = common::CertificateDer(k->signer_->certificate());
  if (!der) return commons::Unexpected(der.error());
  k->cert_der_ = std::move(*der);
  auto spki = common::PublicKeyDer(k->signer_->key());
  if (!spki) return commons::Unexpected(spki.error());
  k->public_der_ = std::move(*spki);
  return k;
}

TestTokenKey::~TestTokenKey() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

commons::Result<std::string> TestTokenKey::Mint(const nlohmann::json& claims) const {
  return signer_->SignRs256(common::Json(claims));
}

std::string TestTokenKey::MintHs256(const nlohmann::json& claims, std::string_view secret) {
  auto token = common::SignCompact(common::Json{{"alg", "HS256"}, {"typ", "JWT"}},
                                   common::Json(claims), "HS256",
                                   {.secret = std::string(secret)});
  return token ? *token : std::string();
}

commons::Result<std::unique_ptr<common::TestCa>> NewTestCa() {
  return common::TestCa::Generate("test CA");
}

}  // namespace standins::testing
