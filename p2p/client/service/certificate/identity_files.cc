#include "p2p/client/service/certificate/identity_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/osutil/osutil.h"

namespace p2p::client::certificate {
namespace {

commons::Error OpenSslFailure(std::string_view what) { return commons::Errorf("%s failed", what); }

}  // namespace

commons::Status EnsureCertificatesFolder(const std::string& folder) {
  if (folder.empty()) return commons::Unexpected(commons::Errorf("empty certificates folder"));
  std::filesystem::path path(folder);
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (built == built.root_path() || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return commons::Unexpected(commons::osutil::SysError("mkdir", built.string(), errno));
    }
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    return commons::Unexpected(commons::osutil::SysError("stat", folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return commons::Unexpected(commons::Errorf("%s is not a folder", folder));
  }
  return {};
}

commons::Status WriteIdentityFile(const commons::Context& ctx, const std::string& folder,
                                  std::string_view name, std::string_view content) {
  commons::osutil::AtomicWriteFileHelper writer(nullptr, nullptr,
                                                commons::osutil::TempPlacement::kBesideTargetOnly);
  return writer.WriteFile(ctx, (std::filesystem::path(folder) / name).string(), content, 0600);
}

std::string CertificatePem(std::string_view der) {
  std::string b64 = commons::crypto::primitives::Base64StdEncode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem.push_back('\n');
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

commons::Result<std::string> DecodeSignedCertificate(std::string_view ext) {
  auto pem = commons::crypto::primitives::Base64StdDecode(ext);
  if (!pem)
    return commons::Unexpected(commons::Errorf("decoding signed certificate: %w", pem.error()));
  return pem;
}

commons::Result<std::string> PrivateKeyPkcs8Pem(std::string_view pkcs1Der) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs1Der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1Der.size())), EVP_PKEY_free);
  if (!key) return commons::Unexpected(OpenSslFailure("parsing the PKCS #1 private key"));
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PKCS8PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return commons::Unexpected(OpenSslFailure("encoding the private key as PKCS #8"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

commons::Status WritePeerIdentity(const commons::Context& ctx, const std::string& folder,
                                  std::string_view ext, std::string_view pkcs1Der) {
  auto certificate = DecodeSignedCertificate(ext);
  if (!certificate) return commons::Unexpected(certificate.error());
  auto key = PrivateKeyPkcs8Pem(pkcs1Der);
  if (!key) return commons::Unexpected(key.error());
  if (auto s = EnsureCertificatesFolder(folder); !s) return s;
  if (auto s = WriteIdentityFile(ctx, folder, kPeerCertificateFile, *certificate); !s) return s;
  return WriteIdentityFile(ctx, folder, kPeerKeyFile, *key);
}

}  // namespace p2p::client::certificate
