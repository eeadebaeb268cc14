// The forward proxy's interception CA: its two files in the certificates folder, and the
// certificates it signs for intercepted TLS handshakes.
//
//   auto ca = LoadOrCreateForgeryCa(ctx, folder, "http://10.0.0.5:8089");
//   auto leaf = (*ca)->CreateChildCertificate("registry.example");   // a fresh key every time
//
// A ForgeryCa is immutable once made: any number of threads may sign with it at once.
// Nothing here restricts the names it signs for; the proxy decides which names it intercepts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "platform/http/tls_stream.h"

namespace p2p::client::forward::mitm {

inline constexpr std::string_view kProxyCertificateFile = "tarvos_proxy.crt";
inline constexpr std::string_view kProxyKeyFile = "tarvos_proxy.key";

// The PEM label of the CA key file, as other tools of the product expect it.
inline constexpr std::string_view kCaKeyPemLabel = "ECDSA PRIVATE KEY";

// A certificate and its key as PEM texts (leaf first).
using PemPair = platform::http::TlsIdentity;

class ForgeryCa {
 public:
  virtual ~ForgeryCa() = default;

  virtual const std::string& CertificatePem() const = 0;
  // A new certificate for `host`, issued by this CA: a random 128-bit serial, `host` as the
  // common name and the one subject alternative name (an IP address for an IP literal, otherwise
  // a DNS name), valid from an hour ago for 24 hours, not a CA, a new P-521 key, ECDSA-SHA512.
  // The pair holds the leaf alone.
  virtual commons::Result<PemPair> CreateChildCertificate(std::string_view host) const = 0;
};
using ForgeryCaPtr = std::shared_ptr<const ForgeryCa>;

// The host of `url` without port or IPv6 brackets, lower-cased; empty when it names none. An
// unparsable URL is an error.
commons::Result<std::string> HostOfUrl(std::string_view url);
// Whether `host` is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(std::string_view host);

// A new self-signed CA for the host of `url` (port removed): serial 1, that host as the common
// name and DNS name (and IP address for an IP literal), 1825 days from now, key usage 127, CA
// with path length 2, P-521, ECDSA-SHA512. The key is SEC 1 DER under kCaKeyPemLabel.
commons::Result<PemPair> GenerateForgeryRootCa(std::string_view url);

// A CA from its PEM texts: the first "CERTIFICATE" block, and a key block labelled
// "ECDSA PRIVATE KEY", "EC PRIVATE KEY" (SEC 1) or "PRIVATE KEY" (PKCS #8) that belongs to it.
commons::Result<ForgeryCaPtr> ParseForgeryCa(std::string_view certificate_pem,
                                             std::string_view key_pem);

// The CA of `folder`; when either file is missing, a new one for `self_http_url` is written there
// (certificate first, each file 0600) and used. Existing files are never replaced, even expired.
commons::Result<ForgeryCaPtr> LoadOrCreateForgeryCa(const commons::Context& ctx,
                                                    const std::string& folder,
                                                    std::string_view self_http_url);

}  // namespace p2p::client::forward::mitm
