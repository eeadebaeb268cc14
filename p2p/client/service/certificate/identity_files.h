// The files of the peer's certificates folder, and the forms their contents take.
//
// Every certificate and key file goes through WriteIdentityFile: a new owner-only temporary file
// in the folder itself (never another folder), flushed and renamed over the target, so the file
// ends with mode 0600 also when an older one had looser bits. The folder is made owner-only when
// it is missing.
//
// Pure functions of their arguments and the file system; safe from any thread (two writers of one
// file leave the content of the last rename).
#pragma once

#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace p2p::client::certificate {

inline constexpr std::string_view kAccessRootFile = "tarvos_access_root.crt";
inline constexpr std::string_view kPeerCertificateFile = "tarvos_peer.crt";
inline constexpr std::string_view kPeerKeyFile = "tarvos_peer.key";

// Creates the folder and its missing parents with mode 0700; an existing folder is left as is.
commons::Status EnsureCertificatesFolder(const std::string& folder);

// Replaces `folder`/`name` with `content`, mode 0600.
commons::Status WriteIdentityFile(const commons::Context& ctx, const std::string& folder,
                                  std::string_view name, std::string_view content);

// One PEM block of type "CERTIFICATE" over DER bytes.
std::string CertificatePem(std::string_view der);

// The PEM certificate of a signed certificate's "ext" claim (strict standard base64).
commons::Result<std::string> DecodeSignedCertificate(std::string_view ext);

// The RSA key of PKCS #1 DER as one PEM block "PRIVATE KEY" holding its PKCS #8 form.
commons::Result<std::string> PrivateKeyPkcs8Pem(std::string_view pkcs1Der);

// Writes "tarvos_peer.crt" (the decoded "ext") and "tarvos_peer.key" (PKCS #8 PEM).
commons::Status WritePeerIdentity(const commons::Context& ctx, const std::string& folder,
                                  std::string_view ext, std::string_view pkcs1Der);

}  // namespace p2p::client::certificate
