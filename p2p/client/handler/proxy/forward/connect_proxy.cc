#include "p2p/client/handler/proxy/forward/connect_proxy.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <string>
#include <thread>
#include <utility>

#include "commons/utils/stringutil/stringutil.h"
#include "p2p/client/handler/proxy/proxy_utils/address.h"
#include "platform/http/tls_stream.h"

namespace p2p::client::forward {
namespace {

namespace http = platform::http;
using commons::stringutil::ToLowerAscii;

// The whole answer to a CONNECT: a 2xx answer carries no framing headers.
constexpr std::string_view kConnectAnswer = "HTTP/1.1 200 OK\r\n\r\n";
constexpr std::string_view kConnectFailedAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\nFailed to answer connect";

// The host of a CONNECT's authority-form target ("host:port", "[::1]:443"), lower-cased.
std::string ConnectTargetHost(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    size_t end = target.find(']');
    return end == std::string_view::npos ? std::string() : ToLowerAscii(target.substr(1, end - 1));
  }
  size_t colon = target.rfind(':');
  return ToLowerAscii(colon == std::string_view::npos ? target : target.substr(0, colon));
}

// A counter with a cap, shared by the slots taken from it, which may outlive the proxy.
class SlotCount {
 public:
  explicit SlotCount(size_t cap) : cap_(cap) {}
  bool TryTake() {
    size_t now = count_.load();
    do {
      if (now >= cap_) return false;
    } while (!count_.compare_exchange_weak(now, now + 1));
    return true;
  }
  void Give() { count_.fetch_sub(1); }

 private:
  const size_t cap_;
  std::atomic<size_t> count_{0};
};

// One slot of a SlotCount, given back once: by Release (from any thread) or when dropped.
class Slot {
 public:
  Slot() = default;
  static Slot TryTake(const std::shared_ptr<SlotCount>& count) {
    Slot slot;
    if (count->TryTake()) {
      slot.count_ = count;
      slot.held_ = true;
    }
    return slot;
  }
  Slot(Slot&& other) noexcept : count_(other.count_), held_(other.held_.exchange(false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() { Release(); }
  explicit operator bool() const { return held_.load(); }
  void Release() {
    if (held_.exchange(false)) count_->Give();
  }

 private:
  std::shared_ptr<SlotCount> count_;
  std::atomic<bool> held_{false};
};

// The connection taken over from the front: the bytes the front had read past the CONNECT head
// come first (a client may send its TLS hello in the same write), and the tunnel's slot is given
// back when it ends.
class TunnelStream final : public http::Stream {
 public:
  TunnelStream(http::StreamPtr inner, std::string buffered, Slot slot)
      : inner_(std::move(inner)), buffered_(std::move(buffered)), slot_(std::move(slot)) {}

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (offset_ < buffered_.size()) {
      size_t n = std::min(buf.size(), buffered_.size() - offset_);
      std::copy_n(buffered_.data() + offset_, n, buf.data());
      offset_ += n;
      if (offset_ == buffered_.size()) std::string().swap(buffered_), offset_ = 0;
      return n;
    }
    return inner_->Read(buf);
  }
  bool WaitReadable(Deadline until) override {
    return offset_ < buffered_.size() || inner_->WaitReadable(until);
  }
  commons::Status Write(std::span<const std::string_view> pieces) override {
    return inner_->Write(pieces);
  }
  // The tunnel has ended at the first close or abort: its slot is free then, not only once the
  // server has lingered and dropped the stream.
  void CloseWrite() override {
    slot_.Release();
    inner_->CloseWrite();
  }
  void Abort() override {
    slot_.Release();
    inner_->Abort();
  }
  int PollFd() const override { return inner_->PollFd(); }
  bool Buffered() const override { return offset_ < buffered_.size() || inner_->Buffered(); }
  std::string RemoteIp() const override { return inner_->RemoteIp(); }
  uint16_t RemotePort() const override { return inner_->RemotePort(); }

 private:
  const http::StreamPtr inner_;
  std::string buffered_;  // the reader's
  size_t offset_ = 0;
  Slot slot_;
};

commons::Status WriteRaw(http::Stream& stream, std::string_view text) {
  return stream.Write(std::span(&text, 1));
}

class ProxyImpl final : public Proxy, public std::enable_shared_from_this<ProxyImpl> {
 public:
  ProxyImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
            p2p::client::config::ServicePtr configService, mitm::ForgeryCaPtr ca,
            bool isDepotrySecure, ConnectLimits limits)
      : ctx_(commons::WithoutCancel(ctx)),
        logger_(std::move(logger)),
        configService_(std::move(configService)),
        ca_(std::move(ca)),
        isDepotrySecure_(isDepotrySecure),
        limits_(limits),
        handshakes_(std::make_shared<SlotCount>(
            limits.max_handshakes ? limits.max_handshakes
                                  : 2 * std::max(1u, std::thread::hardware_concurrency()))),
        tunnels_(std::make_shared<SlotCount>(limits.max_tunnels)) {}

  bool IsDepotrySecure() const override { return isDepotrySecure_; }

  commons::Result<mitm::PemPair> CreateChildCertificate(std::string_view host) const override {
    const std::string name = ToLowerAscii(host);
    if (name.empty() || !IsInterceptedName(name)) {
      return commons::Unexpected(commons::Errorf(
          commons::kinds::kPermissionDenied,
          "no certificate for %q: neither Depotry's host nor a name of this peer", name));
    }
    return ca_->CreateChildCertificate(name);
  }

  application::ConnectHandler GetConnectMiddleware() override {
    return [self = shared_from_this()](http::Request& r, http::ResponseWriter& w,
                                       application::HttpServer& front) {
      self->HandleConnect(r, w, front);
    };
  }

  void HandleConnect(http::Request& r, http::ResponseWriter& w,
                     application::HttpServer& front) override {
    Slot tunnel = Slot::TryTake(tunnels_);
    Slot handshake = isDepotrySecure_ ? Slot::TryTake(handshakes_) : Slot();
    if (!tunnel || (isDepotrySecure_ && !handshake)) {
      w.SetStatus(503);
      w.Headers().Set("Connection", "close");
      (void)w.Write("");
      return;
    }
    const std::string connectHost = ConnectTargetHost(r.Target());
    auto taken = w.TakeOver();
    if (!taken) {
      logger_->Errorfc(ctx_, "Failed to hijack connection %v", taken.error());
      return;
    }
    if (auto answered = WriteRaw(*taken->stream, kConnectAnswer); !answered) {
      logger_->Errorfc(ctx_, "Failed to answer connect %v", answered.error());
      (void)WriteRaw(*taken->stream, kConnectFailedAnswer);
      return;
    }
    http::StreamPtr stream = std::make_unique<TunnelStream>(
        std::move(taken->stream), std::move(taken->buffered), std::move(tunnel));
    if (isDepotrySecure_) {
      stream = Intercept(r.Ctx(), std::move(stream), connectHost, handshake);
      if (!stream) return;
    }
    front.ServeConnection(std::move(stream), "");
  }

 private:
  // The TLS stream over `raw` once its handshake is done; null (both closed) when it failed.
  // `handshake` is given back as soon as the handshake ended. The front's shutdown (the end of
  // `ctx`) cuts a handshake short, so that the front's close does not wait for its deadline.
  http::StreamPtr Intercept(const commons::Context& ctx, http::StreamPtr raw,
                            const std::string& connectHost, Slot& handshake) {
    auto self = shared_from_this();
    auto context = http::NewTlsServerContext(
        [self, connectHost](std::string_view serverName) -> commons::Result<mitm::PemPair> {
          // Without a server name (an IP-addressed Depotry) the CONNECT target names the host.
          return self->CreateChildCertificate(serverName.empty() ? connectHost : serverName);
        });
    if (!context) {
      handshake.Release();
      logger_->Errorfc(ctx_, "Custom handshake failed %v", context.error());
      raw->CloseWrite();
      return nullptr;
    }
    http::StreamPtr tls = http::NewTlsStream(std::move(raw), *context);
    commons::Status done;
    {
      auto cut = ctx.OnDone([stream = tls.get()] { stream->Abort(); });
      done = http::TlsHandshake(*tls,
                                std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        limits_.handshake_timeout));
    }
    handshake.Release();
    if (!done) {
      logger_->Errorfc(ctx_, "Custom handshake failed %v", done.error());
      // The TLS side's close sends what alert it can; the raw connection closes with it.
      tls->CloseWrite();
      return nullptr;
    }
    return tls;
  }

  // Depotry's host and the peer's own names, as the configuration says now (the peer's own
  // addresses are resolved after start-up).
  bool IsInterceptedName(const std::string& name) const {
    auto config = configService_->GetConfig();
    for (const std::string& url :
         {config->GetDepotryUrl(), proxy_utils::AppendHttp(config->GetSelfHttpAddress()),
          proxy_utils::AppendHttp(config->GetSelfGrpcAddress())}) {
      auto host = mitm::HostOfUrl(url);
      if (host && !host->empty() && *host == name) return true;
    }
    return false;
  }

  const commons::Context ctx_;
  const commons::log::LoggerPtr logger_;
  const p2p::client::config::ServicePtr configService_;
  const mitm::ForgeryCaPtr ca_;
  const bool isDepotrySecure_;
  const ConnectLimits limits_;
  const std::shared_ptr<SlotCount> handshakes_;
  const std::shared_ptr<SlotCount> tunnels_;
};

}  // namespace

ProxyPtr NewProxy(const commons::Context& ctx, commons::log::LoggerPtr logger,
                  p2p::client::config::ServicePtr configService, mitm::ForgeryCaPtr ca,
                  ConnectLimits limits) {
  if (!logger) logger = commons::log::NilLogger();
  auto config = configService->GetConfig();
  const std::string depotryUrl = config->GetDepotryUrl();
  auto parsed = boost::urls::parse_uri_reference(depotryUrl);
  if (!parsed) {
    logger->Panicfc(ctx, "couldn't parse depotry url %v",
                    commons::Errorf("parse %q: %s", depotryUrl, parsed.error().message()));
    return nullptr;
  }
  const bool secure = parsed->scheme() == "https" || config->GetForceTls();
  return std::make_shared<ProxyImpl>(ctx, std::move(logger), std::move(configService),
                                     std::move(ca), secure, limits);
}

application::ConnectHandler NewConnectHandler(const commons::Context& ctx,
                                              p2p::client::config::ServicePtr configService,
                                              commons::log::LoggerPtr logger,
                                              ConnectLimits limits) {
  if (!logger) logger = commons::log::NilLogger();
  auto config = configService->GetConfig();
  auto ca = mitm::LoadOrCreateForgeryCa(ctx, config->GetCertificatesFolderPath(),
                                        proxy_utils::AppendHttp(config->GetSelfHttpAddress()));
  if (!ca) {
    logger->Panicfc(ctx, "%v", ca.error());
    return nullptr;
  }
  auto proxy = NewProxy(ctx, logger, std::move(configService), std::move(*ca), limits);
  if (!proxy) return nullptr;
  return proxy->GetConnectMiddleware();
}

}  // namespace p2p::client::forward
