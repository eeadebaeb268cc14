#include "standins/common/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace standins::common {

namespace primitives = commons::crypto::primitives;

namespace {

constexpr long kBackdateSeconds = 60;
constexpr int kMaxCommonName = 64;

commons::Error Failed(std::string_view what) {
  return commons::Errorf(commons::kinds::kInternal, "%s: %s", std::string(what), OpenSslError());
}

commons::Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return commons::Unexpected(Failed("certificate extension " + value));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return commons::Unexpected(Failed("add certificate extension"));
  return {};
}

commons::Status SetRandomSerial(X509* cert) {
  auto bytes = primitives::RandomBytes(16);
  if (!bytes) return commons::Unexpected(bytes.error());
  (*bytes)[0] = static_cast<char>((*bytes)[0] & 0x7F);  // positive
  (*bytes)[0] = static_cast<char>((*bytes)[0] | 0x40);  // and of full length
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()),
                         static_cast<int>(bytes->size()), nullptr);
  if (bn == nullptr) return commons::Unexpected(Failed("serial number"));
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return commons::Unexpected(Failed("serial number"));
  return {};
}

// The DER form through one of OpenSSL's i2d functions.
template <class T>
commons::Result<std::string> ToDer(int (*i2d)(const T*, unsigned char**), const T* object,
                                   std::string_view what) {
  unsigned char* der = nullptr;
  int len = i2d(object, &der);
  if (len <= 0) return commons::Unexpected(Failed(what));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(X509* cert) const { X509_free(cert); }

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

commons::Result<PkeyPtr> GenerateRsaKey(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return commons::Unexpected(Failed("generate RSA key"));
  return key;
}

commons::Result<std::string> PublicKeyDer(EVP_PKEY* key) {
  return ToDer<EVP_PKEY>(i2d_PUBKEY, key, "encode public key");
}

commons::Result<PkeyPtr> ParsePublicKeyDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "not a public key: %s", OpenSslError()));
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "bytes after the public key"));
  }
  return key;
}

commons::Result<X509Ptr> MakeCertificate(EVP_PKEY* subject_key, const CertOptions& options,
                                         X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return commons::Unexpected(Failed("new certificate"));
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return commons::Unexpected(Failed("version"));
  if (auto st = SetRandomSerial(x); !st) return commons::Unexpected(st.error());
  if (X509_gmtime_adj(X509_getm_notBefore(x), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(options.life.count())) == nullptr) {
    return commons::Unexpected(Failed("validity"));
  }
  if (issuer != nullptr && ASN1_TIME_compare(X509_get0_notAfter(x), X509_get0_notAfter(issuer)) > 0) {
    if (X509_set1_notAfter(x, X509_get0_notAfter(issuer)) != 1) {
      return commons::Unexpected(Failed("validity"));
    }
  }
  if (X509_set_pubkey(x, subject_key) != 1) return commons::Unexpected(Failed("public key"));
  X509_NAME* name = X509_get_subject_name(x);
  if (!options.common_name.empty() &&
      options.common_name.size() <= static_cast<size_t>(kMaxCommonName)) {
    if (X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0) != 1) {
      return commons::Unexpected(Failed("subject name"));
    }
  }
  if (X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return commons::Unexpected(Failed("issuer name"));
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  std::string usage;
  if (options.ca) {
    usage = "critical,keyCertSign,cRLSign";
  } else if (options.server_auth) {
    usage = "critical,digitalSignature,keyEncipherment";
  } else {
    usage = "critical,digitalSignature";
  }
  std::string san;
  if (!options.ip_san.empty()) san = "IP:" + options.ip_san;
  if (!options.dns_san.empty()) san += (san.empty() ? "DNS:" : ",DNS:") + options.dns_san;
  struct Ext {
    int nid;
    std::string value;
  };
  std::vector<Ext> exts = {
      {NID_basic_constraints, options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, usage},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (options.server_auth) exts.push_back({NID_ext_key_usage, "serverAuth"});
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  for (const auto& e : exts) {
    if (auto st = AddExtension(x, &ctx, e.nid, e.value); !st) return commons::Unexpected(st.error());
  }
  if (X509_sign(x, issuer ? issuer_key : subject_key, EVP_sha256()) <= 0) {
    return commons::Unexpected(Failed("sign certificate"));
  }
  return cert;
}

commons::Result<std::string> CertificateDer(X509* cert) {
  return ToDer<X509>(i2d_X509, cert, "encode certificate");
}

commons::Result<std::string> CertificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return commons::Unexpected(Failed("memory buffer"));
  std::string out;
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  if (out.empty()) return commons::Unexpected(Failed("encode certificate as PEM"));
  return out;
}

}  // namespace standins::common
