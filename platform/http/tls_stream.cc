// TLS over memory BIOs: OpenSSL never touches the inner stream itself, so the session can be
// locked for a moment while the inner reads and writes block outside the lock. That is what lets a
// reader wait for the client while another thread writes a reply.
#include "platform/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "commons/base/format.h"

namespace platform::http {
namespace {

// Plaintext encrypted per SSL_write, and ciphertext gathered before it goes out.
constexpr size_t kPlainStep = 64 * 1024;
constexpr size_t kReadStep = 64 * 1024;

// OpenSSL's queued errors as one text (the queue is emptied).
std::string TlsErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

commons::Error TlsError(std::string_view what) {
  return commons::Errorf(commons::kinds::kUnavailable, "tls: %s: %s", what, TlsErrors());
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

class TlsContextImpl final : public TlsContext {
 public:
  TlsContextImpl(SSL_CTX* ctx, bool server, std::string server_name,
                 TlsCertificatePicker pick = nullptr)
      : ctx_(ctx), server_(server), server_name_(std::move(server_name)), pick_(std::move(pick)) {}
  ~TlsContextImpl() override { SSL_CTX_free(ctx_); }
  bool IsServer() const override { return server_; }
  SSL_CTX* ctx() const { return ctx_; }
  const std::string& server_name() const { return server_name_; }
  const TlsCertificatePicker& pick() const { return pick_; }

 private:
  SSL_CTX* const ctx_;
  const bool server_;
  const std::string server_name_;
  const TlsCertificatePicker pick_;
};

SSL_CTX* NewCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A renegotiation would need the reader's help inside a write.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, TlsContextPtr context)
      : inner_(std::move(inner)), context_(std::move(context)) {
    const auto& impl = static_cast<const TlsContextImpl&>(*context_);
    ssl_ = SSL_new(impl.ctx());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!ssl_ || !rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      broken_ = TlsError("new session");
      return;
    }
    // Empty memory reads as "try again", not as the end of the stream.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    SSL_set_app_data(ssl_, this);
    rbio_ = rbio;
    wbio_ = wbio;
    if (impl.IsServer()) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      const std::string& name = impl.server_name();
      if (!name.empty()) {
        (void)SSL_set1_host(ssl_, name.c_str());
        (void)SSL_set_tlsext_host_name(ssl_, name.c_str());
      }
    }
  }

  ~TlsStream() override {
    if (ssl_) SSL_free(ssl_);  // frees both BIOs
  }

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (!HavePlain()) Fill(std::nullopt);
    if (plain_off_ < plain_.size()) {
      size_t n = std::min(buf.size(), plain_.size() - plain_off_);
      std::copy_n(plain_.data() + plain_off_, n, buf.data());
      plain_off_ += n;
      return n;
    }
    if (read_error_) return commons::Unexpected(*read_error_);
    return 0;
  }

  bool WaitReadable(Deadline until) override { return HavePlain() || Fill(until); }

  commons::Status Write(std::span<const std::string_view> pieces) override {
    if (auto st = EnsureHandshake(); !st) return st;
    std::lock_guard write_lock(write_mu_);
    std::string out;
    for (std::string_view piece : pieces) {
      while (!piece.empty()) {
        size_t step = std::min(piece.size(), kPlainStep);
        {
          std::lock_guard lock(ssl_mu_);
          if (broken_) return commons::Unexpected(*broken_);
          ERR_clear_error();
          int n = SSL_write(ssl_, piece.data(), static_cast<int>(step));
          if (n <= 0) {
            broken_ = TlsError("write");
            return commons::Unexpected(*broken_);
          }
          piece.remove_prefix(static_cast<size_t>(n));
          DrainLocked(out);
        }
        if (out.size() >= kPlainStep) {
          if (auto st = SendOut(out); !st) return st;
        }
      }
    }
    return SendOut(out);
  }

  void CloseWrite() override {
    std::lock_guard write_lock(write_mu_);
    std::string out;
    {
      std::lock_guard lock(ssl_mu_);
      if (!broken_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);  // our close_notify; the peer's is not awaited
        DrainLocked(out);
      }
    }
    (void)SendOut(out);
    inner_->CloseWrite();
  }

  void Abort() override { inner_->Abort(); }

  commons::Status Handshake(Deadline until) {
    {
      std::lock_guard lock(ssl_mu_);
      if (broken_) return commons::Unexpected(*broken_);
      if (SSL_is_init_finished(ssl_)) return {};
    }
    if (!Fill(until, /*handshake_only=*/true)) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kDeadlineExceeded, "tls: the handshake timed out"));
    }
    std::lock_guard lock(ssl_mu_);
    if (SSL_is_init_finished(ssl_)) return {};
    if (read_error_) return commons::Unexpected(*read_error_);
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kUnavailable, "tls: the handshake ended early"));
  }

  // The certificate callback of a picking context, inside SSL_do_handshake (under ssl_mu_).
  int PickCertificate(const TlsCertificatePicker& pick) {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    auto identity = pick(name ? std::string_view(name) : std::string_view());
    if (!identity) {
      pick_error_ = identity.error();
      return 0;
    }
    BioPtr certs(BIO_new_mem_buf(identity->certificate_pem.data(),
                                 static_cast<int>(identity->certificate_pem.size())));
    X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    int used = leaf ? SSL_use_certificate(ssl_, leaf) : 0;
    X509_free(leaf);
    while (used == 1) {
      X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
      if (!extra) break;
      if (SSL_add0_chain_cert(ssl_, extra) != 1) {
        X509_free(extra);
        used = 0;
      }
    }
    BioPtr key_bio(
        BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size())));
    EVP_PKEY* key =
        used == 1 ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
    used = key ? SSL_use_PrivateKey(ssl_, key) : 0;
    EVP_PKEY_free(key);
    if (used != 1 || SSL_check_private_key(ssl_) != 1) {
      pick_error_ = TlsError("picked certificate");
      return 0;
    }
    ERR_clear_error();  // the end of the chain reads as an error
    return 1;
  }

  int PollFd() const override { return inner_->PollFd(); }
  bool Buffered() const override {
    if (HavePlain() || inner_->Buffered()) return true;
    std::lock_guard lock(ssl_mu_);
    if (broken_) return true;  // the read reports it at once
    return BIO_ctrl_pending(rbio_) > 0 || SSL_pending(ssl_) > 0;
  }
  std::string RemoteIp() const override { return inner_->RemoteIp(); }
  uint16_t RemotePort() const override { return inner_->RemotePort(); }

 private:
  bool HavePlain() const { return plain_off_ < plain_.size() || read_error_ || eof_; }

  // Reader's side: decrypts until plaintext, the end or an error is there (or, with
  // `handshake_only`, until the handshake is done); false when `until` passed first.
  bool Fill(Deadline until, bool handshake_only = false) {
    std::vector<char> cipher;
    while (!HavePlain()) {
      bool flush = false;
      bool handshaken = false;
      int n = 0;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard lock(ssl_mu_);
        if (broken_) {
          read_error_ = broken_;
          break;
        }
        ERR_clear_error();
        if (!SSL_is_init_finished(ssl_)) {
          int done = SSL_do_handshake(ssl_);
          handshaken = done == 1;
          err = handshaken ? SSL_ERROR_NONE : SSL_get_error(ssl_, done);
        } else if (handshake_only) {
          return true;
        } else {
          plain_.resize(kReadStep);
          n = SSL_read(ssl_, plain_.data(), static_cast<int>(plain_.size()));
          err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
          plain_.resize(n > 0 ? static_cast<size_t>(n) : 0);
          plain_off_ = 0;
        }
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          broken_ = pick_error_
                        ? commons::Errorf(pick_error_->kind(), "tls: handshake: %w", *pick_error_)
                        : TlsError("read");
          ERR_clear_error();
        }
        flush = BIO_ctrl_pending(wbio_) > 0;
      }
      if (flush) {
        // Handshake records and alerts go out before we wait for more.
        std::lock_guard write_lock(write_mu_);
        std::string bytes;
        {
          std::lock_guard lock(ssl_mu_);
          DrainLocked(bytes);
        }
        if (auto st = SendOut(bytes); !st && !read_error_) read_error_ = st.error();
      }
      if (n > 0 || read_error_) break;
      if (handshaken) {
        if (handshake_only) return true;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        eof_ = true;
        break;
      }
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard lock(ssl_mu_);
        read_error_ = broken_ ? *broken_ : TlsError("read");
        break;
      }
      if (!inner_->WaitReadable(until)) return false;
      cipher.resize(kReadStep);
      auto got = inner_->Read(cipher);
      if (!got) {
        read_error_ = got.error();
        break;
      }
      if (*got == 0) {
        // The end without close_notify: to a reader the same as an end.
        eof_ = true;
        break;
      }
      std::lock_guard lock(ssl_mu_);
      BIO_write(rbio_, cipher.data(), static_cast<int>(*got));
    }
    return true;
  }

  // A client that writes first drives its handshake here; a server has finished its handshake
  // once it read a request.
  commons::Status EnsureHandshake() {
    {
      std::lock_guard lock(ssl_mu_);
      if (broken_) return commons::Unexpected(*broken_);
      if (SSL_is_init_finished(ssl_) || SSL_is_server(ssl_)) return {};
    }
    Fill(std::nullopt, /*handshake_only=*/true);
    std::lock_guard lock(ssl_mu_);
    if (SSL_is_init_finished(ssl_)) return {};
    if (read_error_) return commons::Unexpected(*read_error_);
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kUnavailable, "tls: the handshake ended early"));
  }

  void DrainLocked(std::string& out) {
    char buf[16 * 1024];
    while (BIO_ctrl_pending(wbio_) > 0) {
      int n = BIO_read(wbio_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Under write_mu_.
  commons::Status SendOut(std::string& out) {
    if (out.empty()) return {};
    std::string_view piece = out;
    auto st = inner_->Write(std::span(&piece, 1));
    out.clear();
    return st;
  }

  const StreamPtr inner_;
  const TlsContextPtr context_;

  std::mutex write_mu_;  // before ssl_mu_; keeps ciphertext in the session's order
  mutable std::mutex ssl_mu_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::optional<commons::Error> broken_;      // under ssl_mu_
  std::optional<commons::Error> pick_error_;  // under ssl_mu_

  // The reader's.
  std::string plain_;
  size_t plain_off_ = 0;
  bool eof_ = false;
  std::optional<commons::Error> read_error_;
};

commons::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return commons::Unexpected(commons::Errorf("open %s: cannot read", path));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return commons::Unexpected(commons::Errorf("read %s: failed", path));
  return text.str();
}

}  // namespace

commons::Result<TlsContextPtr> NewTlsServerContext(std::string_view cert_pem,
                                                   std::string_view key_pem) {
  ERR_clear_error();
  SSL_CTX* ctx = NewCtx(true);
  if (!ctx) return commons::Unexpected(TlsError("new context"));
  auto context = std::make_shared<TlsContextImpl>(ctx, true, "");
  BioPtr certs(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (!leaf) return commons::Unexpected(TlsError("certificate"));
  int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return commons::Unexpected(TlsError("certificate"));
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return commons::Unexpected(TlsError("certificate chain"));
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!key) return commons::Unexpected(TlsError("private key"));
  used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return commons::Unexpected(TlsError("private key"));
  }
  return TlsContextPtr(context);
}

commons::Result<TlsContextPtr> LoadTlsServerContext(const std::string& cert_file,
                                                    const std::string& key_file) {
  auto cert = ReadWhole(cert_file);
  if (!cert) return commons::Unexpected(cert.error());
  auto key = ReadWhole(key_file);
  if (!key) return commons::Unexpected(key.error());
  auto context = NewTlsServerContext(*cert, *key);
  if (!context) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "tls: load %s and %s: %w", cert_file, key_file,
                                               context.error()));
  }
  return context;
}

commons::Result<TlsContextPtr> NewTlsClientContext(std::string_view ca_pem,
                                                   std::string server_name) {
  ERR_clear_error();
  SSL_CTX* ctx = NewCtx(false);
  if (!ctx) return commons::Unexpected(TlsError("new context"));
  auto context = std::make_shared<TlsContextImpl>(ctx, false, std::move(server_name));
  BioPtr certs(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* ca = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // OpenSSL fills a certificate's extension cache on first use without holding its lock for
    // every reader; filling it here keeps concurrent handshakes of this context off that race.
    (void)X509_check_purpose(ca, -1, 0);
    added += X509_STORE_add_cert(store, ca) == 1;
    X509_free(ca);
  }
  ERR_clear_error();
  if (added == 0) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "tls: no CA certificate"));
  }
  return TlsContextPtr(context);
}

StreamPtr NewTlsStream(StreamPtr inner, TlsContextPtr context) {
  return std::make_unique<TlsStream>(std::move(inner), std::move(context));
}

commons::Result<TlsContextPtr> NewTlsServerContext(TlsCertificatePicker pick) {
  ERR_clear_error();
  SSL_CTX* ctx = NewCtx(true);
  if (!ctx) return commons::Unexpected(TlsError("new context"));
  auto context = std::make_shared<TlsContextImpl>(ctx, true, "", std::move(pick));
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* ssl, void* arg) -> int {
        auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
        return stream->PickCertificate(static_cast<const TlsContextImpl*>(arg)->pick());
      },
      context.get());
  return TlsContextPtr(context);
}

commons::Status TlsHandshake(Stream& stream, Stream::Deadline until) {
  auto* tls = dynamic_cast<TlsStream*>(&stream);
  if (!tls) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "tls: not a TLS stream"));
  }
  return tls->Handshake(until);
}

}  // namespace platform::http
