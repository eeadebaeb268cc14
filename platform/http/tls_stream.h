// TLS (1.2 or later, OpenSSL 3) over any other Stream: a socket, a tunnel taken over from a
// request, or another TLS stream. One piece of code serves a front's TLS, a tunnel's TLS and TLS
// inside a tunnel inside that front's TLS.
//
//   auto tls = NewTlsServerContext(cert_pem, key_pem);         // once; shared by every stream
//   StreamPtr stream = NewTlsStream(std::move(socket), *tls);  // the handshake runs on first use
//
// The handshake happens inside the first WaitReadable or Read (server) or the first of any call
// (client), so it is bounded by the deadline of the wait that triggers it. WaitReadable returns
// true only once decrypted bytes (or the end, or an error) are there: a record trickled a byte at
// a time is still bounded by the wait's deadline.
//
// Thread safety: one reader at a time (WaitReadable, Read) and any number of writers (Write,
// CloseWrite), serialised among themselves, may work at once; Abort from any thread. A client
// stream completes its handshake before a reader and a writer may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "platform/http/stream.h"

namespace platform::http {

// The certificate, key and settings that TLS streams share; immutable once made.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual bool IsServer() const = 0;
};
using TlsContextPtr = std::shared_ptr<const TlsContext>;

// A server's side: `cert_pem` holds the certificate first and any chain after it, `key_pem` its
// private key. Unreadable PEM or a key that does not match the certificate is an error.
commons::Result<TlsContextPtr> NewTlsServerContext(std::string_view cert_pem,
                                                   std::string_view key_pem);
// The same from the two files; a missing or unreadable file is an error naming it.
commons::Result<TlsContextPtr> LoadTlsServerContext(const std::string& cert_file,
                                                    const std::string& key_file);
// A client's side that trusts the certificates of `ca_pem` and checks the server's name (or IP
// address) `server_name`.
commons::Result<TlsContextPtr> NewTlsClientContext(std::string_view ca_pem,
                                                   std::string server_name);

// A certificate made for one handshake: the leaf first and any chain after it, and its key (PEM).
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};
// Chooses a server's certificate during each handshake, from the server name of the client's
// hello (empty when it sent none). An error fails that handshake; the error is the handshake's.
// Runs on the thread that drives the handshake, for many streams at once.
using TlsCertificatePicker =
    std::function<commons::Result<TlsIdentity>(std::string_view server_name)>;
// A server's side whose certificate `pick` makes per handshake.
commons::Result<TlsContextPtr> NewTlsServerContext(TlsCertificatePicker pick);

// TLS over `inner`, as the server or the client the context was made for.
StreamPtr NewTlsStream(StreamPtr inner, TlsContextPtr context);

// Runs the handshake of a stream made by NewTlsStream now, instead of inside its first read:
// done, failed (the error), or `until` passed first (kDeadlineExceeded). Reader's thread.
commons::Status TlsHandshake(Stream& stream, Stream::Deadline until);

}  // namespace platform::http
