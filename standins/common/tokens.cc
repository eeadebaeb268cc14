#include "standins/common/tokens.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/common/jws.h"

namespace standins::common {
namespace {

namespace primitives = commons::crypto::primitives;
namespace stringutil = commons::stringutil;

constexpr int kRsaBits = 2048;
constexpr std::chrono::seconds kRootLife{365 * 24 * 3600};
// How long a certificate signed for a server lives.
constexpr std::chrono::seconds kLeafLife{3 * 24 * 3600};

commons::Error Refused(std::string message) {
  return commons::Error(commons::kinds::kInvalidArgument, std::move(message));
}

// An audience entry admits the service "<type>@<instance>" when it is "*", or when it splits at
// "@" into exactly two parts, each equal to the service's or "*".
bool EntryAdmits(std::string_view raw, std::string_view type, std::string_view instance) {
  const std::string_view entry = stringutil::TrimSpace(raw);
  if (entry == "*") return true;
  const auto parts = stringutil::Split(entry, "@");
  if (parts.size() != 2) return false;
  return (parts[0] == type || parts[0] == "*") && (parts[1] == instance || parts[1] == "*");
}

// A DNS name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 characters
// each, at most 253 in all. No wildcards: a certificate names one host.
bool ValidDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const auto& label : stringutil::Split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
  }
  return true;
}

// The IP address in its canonical text, or nothing when `text` is no IPv4 or IPv6 address.
std::optional<std::string> CanonicalIp(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, out, sizeof(out)));
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof(out)));
  }
  return std::nullopt;
}

commons::Result<std::string> CertB64(X509* cert) {
  auto der = CertificateDer(cert);
  if (!der) return commons::Unexpected(der.error());
  return primitives::Base64StdEncode(*der);
}

}  // namespace

bool AudienceAdmits(const Json& claims, std::string_view type, std::string_view instance) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return EntryAdmits(it->get<std::string>(), type, instance);
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (e.is_string() && EntryAdmits(e.get<std::string>(), type, instance)) return true;
  }
  return false;
}

commons::Result<std::unique_ptr<TokenSigner>> TokenSigner::WithKey(PkeyPtr key,
                                                                  std::string common_name) {
  std::unique_ptr<TokenSigner> s(new TokenSigner());
  s->key_ = std::move(key);
  auto cert = MakeCertificate(s->key_.get(), {.common_name = std::move(common_name), .life = kRootLife},
                              nullptr, nullptr);
  if (!cert) return commons::Unexpected(cert.error());
  s->cert_ = std::move(*cert);
  auto b64 = CertB64(s->cert_.get());
  if (!b64) return commons::Unexpected(b64.error());
  s->cert_b64_ = std::move(*b64);
  return s;
}

commons::Result<std::unique_ptr<TokenSigner>> TokenSigner::Generate(std::string common_name) {
  auto key = GenerateRsaKey(kRsaBits);
  if (!key) return commons::Unexpected(key.error());
  return WithKey(std::move(*key), std::move(common_name));
}

commons::Result<std::unique_ptr<TokenSigner>> TokenSigner::FromPemFile(const std::string& path,
                                                                      std::string common_name) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return commons::Unexpected(commons::Errorf("cannot open the key file %s", path));
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (raw == nullptr) {
    return commons::Unexpected(
        commons::Errorf("the key file %s holds no private key: %s", path, OpenSslError()));
  }
  PkeyPtr key(raw);
  if (EVP_PKEY_base_id(raw) != EVP_PKEY_RSA) {
    return commons::Unexpected(commons::Errorf("the key file %s holds no RSA key", path));
  }
  return WithKey(std::move(key), std::move(common_name));
}

commons::Result<std::string> TokenSigner::SignRs256(const Json& claims) const {
  return SignCompact(Json{{"alg", "RS256"}, {"typ", "JWT"}}, claims, "RS256", {.rsa = key_.get()});
}

commons::Result<Json> TokenSigner::VerifiedClaims(std::string_view token) const {
  auto jws = ParseCompact(token);
  if (!jws) return commons::Unexpected(jws.error());
  if (auto st = VerifyRsa(*jws, key_.get()); !st) return commons::Unexpected(st.error());
  return std::move(jws->claims);
}

commons::Result<std::unique_ptr<TestCa>> TestCa::Generate(std::string common_name) {
  std::unique_ptr<TestCa> ca(new TestCa());
  auto key = GenerateRsaKey(kRsaBits);
  if (!key) return commons::Unexpected(key.error());
  ca->key_ = std::move(*key);
  auto cert = MakeCertificate(
      ca->key_.get(), {.common_name = std::move(common_name), .life = kRootLife, .ca = true},
      nullptr, nullptr);
  if (!cert) return commons::Unexpected(cert.error());
  ca->cert_ = std::move(*cert);
  auto b64 = CertB64(ca->cert_.get());
  if (!b64) return commons::Unexpected(b64.error());
  ca->cert_b64_ = std::move(*b64);
  return ca;
}

commons::Result<X509Ptr> TestCa::Issue(EVP_PKEY* public_key, std::string_view subject) const {
  if (subject.empty()) return commons::Unexpected(Refused("subject_ip_or_dns is empty"));
  CertOptions options{.common_name = std::string(subject), .life = kLeafLife, .server_auth = true};
  if (auto ip = CanonicalIp(std::string(subject))) {
    options.ip_san = *ip;
  } else if (ValidDnsName(subject)) {
    options.dns_san = std::string(subject);
  } else {
    return commons::Unexpected(Refused(commons::Sprintf(
        "subject %q is neither an IP address nor a DNS name", std::string(subject))));
  }
  return MakeCertificate(public_key, options, cert_.get(), key_.get());
}

commons::Result<std::string> TestCa::SignCertificate(std::string_view public_key_b64,
                                                     std::string_view subject) const {
  if (subject.empty()) return commons::Unexpected(Refused("subject_ip_or_dns is empty"));
  auto der = primitives::Base64StdDecode(public_key_b64);
  if (!der) return commons::Unexpected(Refused("public_key is not standard base64"));
  auto key = ParsePublicKeyDer(*der);
  if (!key) return commons::Unexpected(Refused("public_key is not a public key"));
  auto cert = Issue(key->get(), subject);
  if (!cert) return commons::Unexpected(cert.error());
  auto pem = CertificatePem(cert->get());
  if (!pem) return commons::Unexpected(pem.error());
  return primitives::Base64StdEncode(*pem);
}

}  // namespace standins::common
