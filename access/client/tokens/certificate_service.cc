#include "access/client/tokens/certificate_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "access/client/accounts/account_rest.h"
#include "access/client/models/json_fields.h"
#include "access/client/rest/client_base.h"
#include "access/client/utils/process_slot.h"
#include "commons/base/format.h"

namespace access_client::tokens {

void to_json(nlohmann::json& j, const SignCertificateRequest& r) {
  j = nlohmann::json{{"public_key", r.PublicKey}, {"subject_ip_or_dns", r.SubjectIpOrDns}};
}

void from_json(const nlohmann::json& j, SignCertificateResponse& r) {
  models::ReadIfPresent(j, "signed_certificate", r.SignedCertificate);
}

namespace {

constexpr int kRsaBits = 2048;

// The error OpenSSL queued last, with its queue cleared.
commons::Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return commons::Error(commons::kinds::kInternal, std::move(text));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

commons::Result<std::unique_ptr<EVP_PKEY, PkeyFree>> NewRsaKey() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) return commons::Unexpected(OpenSslError("no RSA key context"));
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return commons::Unexpected(OpenSslError("RSA key parameters refused"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    return commons::Unexpected(OpenSslError("RSA key generation failed"));
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

template <class Encode>
commons::Result<std::string> Der(EVP_PKEY* key, Encode encode, std::string_view what) {
  const int length = encode(key, nullptr);
  if (length <= 0) return commons::Unexpected(OpenSslError(what));
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (encode(key, &out) != length) return commons::Unexpected(OpenSslError(what));
  return der;
}

class AccessCertificateService final : public CertificateService {
 public:
  explicit AccessCertificateService(join::CredentialsSource credentials)
      : accessCredentials(std::move(credentials)) {}

  commons::Result<SignCertificateResponse> CreateSignedCertificate(
      const commons::Context& ctx, const SignCertificateRequest& request) override {
    auto current = accessCredentials.Current();
    if (!current || current->GetAdminToken().empty()) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition, "access client missing admin token"));
    }
    auto body = accounts::internal::EncodeJson(request);
    if (!body) {
      return commons::Unexpected(
          commons::Errorf("failed to marshal sign certificate request %w", body.error()));
    }
    SignCertificateResponse response;
    auto sent = accessCredentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
      commons::http::header::Header headers;
      c.SetAuthHeader(headers);
      return rest::GetBaseClientOrPlain()->Create(
          ctx, c.GetFullUrl(join::EndPointsType::kSignCertificate), *c.GetHttpClient(),
          std::move(headers), "application/json", *body, rest::Into(response).get());
    });
    if (!sent) {
      return commons::Unexpected(
          commons::Errorf("sign certificate request failed %w", sent.error()));
    }
    return response;
  }

  commons::Result<std::string> FindRootCA(const commons::Context& ctx) override {
    return find(ctx, join::EndPointsType::kCaCertificate, /*withAdmin=*/true);
  }

  commons::Result<std::string> FindTokenCA(const commons::Context& ctx) override {
    return find(ctx, join::EndPointsType::kRootCertificate, /*withAdmin=*/false);
  }

  commons::Result<TlsKeyPair> GenerateTlsKeyPair(const commons::Context&) override {
    return tokens::GenerateTlsKeyPair();
  }

 private:
  commons::Result<std::string> find(const commons::Context& ctx, join::EndPointsType endpoint,
                                    bool withAdmin) const {
    std::string text;
    auto fetch = [&](const join::AuthProviderCredentials& c) {
      commons::http::header::Header headers;
      if (withAdmin) c.SetAuthHeader(headers);
      return rest::GetBaseClientOrPlain()->Find(ctx, c.GetFullUrl(endpoint), *c.GetHttpClient(),
                                                std::move(headers), rest::Into(text).get());
    };
    // Without the admin token a 401 says nothing about it: no rejoin.
    auto found =
        withAdmin ? accessCredentials.WithAdminRetry(ctx, fetch)
                  : join::CredentialsSource(accessCredentials.Current()).WithAdminRetry(ctx, fetch);
    if (!found) return commons::Unexpected(found.error());
    return text;
  }

  const join::CredentialsSource accessCredentials;
};

utils::ProcessSlot<CertificateService>& certificateServiceInstance() {
  static auto* slot = new utils::ProcessSlot<CertificateService>;
  return *slot;
}

}  // namespace

commons::Result<TlsKeyPair> GenerateTlsKeyPair() {
  auto key = NewRsaKey();
  if (!key)
    return commons::Unexpected(commons::Errorf("generating rsa key failed %w", key.error()));
  auto publicKey = Der(
      key->get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); },
      "SubjectPublicKeyInfo encoding failed");
  if (!publicKey) {
    return commons::Unexpected(
        commons::Errorf("marshal rsa public key failed %w", publicKey.error()));
  }
  // i2d_PrivateKey writes the type's own structure: PKCS #1 RSAPrivateKey for RSA.
  auto privateKey = Der(
      key->get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); },
      "PKCS #1 encoding failed");
  if (!privateKey) return commons::Unexpected(privateKey.error());
  return TlsKeyPair{std::move(*publicKey), std::move(*privateKey)};
}

std::shared_ptr<CertificateService> GetCertificateServiceInstance(
    join::CredentialsSource credentials) {
  return certificateServiceInstance().GetOrCreate(
      [&] { return std::make_shared<AccessCertificateService>(std::move(credentials)); });
}

void ResetCertificateService() { certificateServiceInstance().Reset(); }

}  // namespace access_client::tokens
