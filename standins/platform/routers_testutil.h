// The fixtures of the node routers' tests (routers_test.cc, routers_http_test.cc,
// routers_grpc_test.cc): platform-sim as a real process with two nodes, and backends of the
// test's own on port 0 registered through the generated registry stub as a service registers:
// an HTTP backend that answers with what arrived, one that breaks off, and a generic gRPC backend
// of every call shape.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/contracts/config/platform_config.grpc.pb.h"
#include "access/contracts/registry/registry.grpc.pb.h"
#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/platform_sim.h"

namespace standins::testing::routers {

namespace reg = com::tarvos::router::v1::registry;
namespace config = com::tarvos::access::v1::config;
namespace http = ::platform::http;
using nlohmann::json;
using ::platform::http::testing::RawConn;
using namespace std::chrono_literals;

// Waits that only a broken router would exhaust.
inline constexpr auto kPatience = 60s;
inline constexpr char kEcho[] = "/com.tarvos.p2p.v1.test.Echo/";

// Polls until `done`; what it waits for is a state, not a time.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using commons::crypto::primitives::Sha256;

// Reproducible bytes: those of the stream at `offset` (a multiple of 8), into `buf`.
inline void Fill(std::span<char> buf, uint64_t offset) {
  for (size_t i = 0; i < buf.size(); i += 8) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    std::memcpy(buf.data() + i, &x, std::min<size_t>(8, buf.size() - i));
  }
}

// A value of /proc/<pid>/status ("VmHWM", "Threads"), in its own unit.
inline int64_t ProcStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The HTTP backend: every request is answered with what arrived, as JSON:
// {"backend","method","target","headers":{name:[values]},"body_length","body_sha256"}, except
//   /status/<code>  answers <code> with the body "backend <code>"
//   /stream/<n>     a chunked reply of n chunks "chunk <i>\n", each sent once Release()d
//   /bytes/<n>      n reproducible bytes (Fill), chunked
class HttpBackend {
 public:
  explicit HttpBackend(std::string name) : name_(std::move(name)) {
    auto router = std::make_shared<http::Router>();
    EXPECT_TRUE(router->HandlePrefix(
        "/", [this](http::Request& r, http::ResponseWriter& w) { Serve(r, w); }));
    server_ = http::NewServer({.host = "127.0.0.1", .port = 0}, http::AsHandler(router));
    auto started = server_->Start();
    EXPECT_TRUE(started) << started.error().message();
    port_ = server_->port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~HttpBackend() { Stop(); }

  uint16_t port() const { return port_; }
  // From now on the port refuses connections.
  void Stop() {
    if (!server_) return;
    server_->Shutdown();
    thread_.join();
    server_.reset();
  }
  // Lets the stream send its next chunk.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  void Serve(http::Request& r, http::ResponseWriter& w) {
    const std::string& path = r.Path();
    if (path.starts_with("/status/")) {
      w.SetStatus(std::stoi(path.substr(8)));
      (void)w.Write("backend " + path.substr(8));
      return;
    }
    if (path.starts_with("/stream/")) {
      const int n = std::stoi(path.substr(8));
      (void)w.WriteHeader(200);
      (void)w.Flush();
      for (int i = 0; i < n; ++i) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kPatience, [&] { return released_ > i; })) return;
        lock.unlock();
        if (!w.WriteChunk(commons::Sprintf("chunk %d\n", i)) || !w.Flush()) return;
      }
      return;
    }
    if (path.starts_with("/bytes/")) {
      const uint64_t n = std::stoull(path.substr(7));
      std::vector<char> buf(64 * 1024);
      for (uint64_t offset = 0; offset < n; offset += buf.size()) {
        std::span<char> piece(buf.data(), std::min<uint64_t>(buf.size(), n - offset));
        Fill(piece, offset);
        if (!w.WriteChunk(std::string_view(piece.data(), piece.size()))) return;
      }
      return;
    }
    Sha256 sha;
    uint64_t length = 0;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      sha.Update(std::string_view(buf.data(), *n));
      length += *n;
    }
    json headers = json::object();
    for (const auto& [name, values] : r.Headers()) headers[name] = values;
    w.Headers().Set("Content-Type", "application/json");
    // Hop-by-hop headers of the reply, which the router must not pass on.
    w.Headers().Set("Keep-Alive", "timeout=5");
    w.Headers().Set("X-Reply-End", "kept");
    (void)w.Write(json{{"backend", name_},
                       {"method", r.Method()},
                       {"target", r.Target()},
                       {"headers", headers},
                       {"body_length", length},
                       {"body_sha256", sha.HexSum()}}
                      .dump());
  }

  const std::string name_;
  http::ServerPtr server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
};

// A backend that reads a request's head, sends the given bytes and closes: a target that breaks
// off.
class BrokenBackend {
 public:
  BrokenBackend() {
    auto listener = ::platform::http::testing::ListenLoopback();
    EXPECT_TRUE(listener) << listener.error().message();
    std::tie(fd_, port_) = listener.value_or(std::pair{-1, uint16_t{0}});
    thread_ = std::thread([this] {
      while (true) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(conn, &c, 1, 0) == 1) head.push_back(c);
        std::string script;
        {
          std::lock_guard lock(mu_);
          script = script_;
        }
        (void)!::send(conn, script.data(), script.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~BrokenBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void Script(std::string bytes) {
    std::lock_guard lock(mu_);
    script_ = std::move(bytes);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string script_;
};

// ---------------------------------------------------------------------------------------------
// The gRPC backend: any method.
//   .../Stream   reads one message, a count n, and answers with the messages "0" .. "n-1"
//   .../Collect  reads every message and answers with one: them joined by ","
//   .../Refuse   ends at once, before any metadata (a reply of trailers only)
//   any other    echoes each message as it comes
// It sends initial metadata "x-initial: i" at once (but for Refuse), and ends (once the caller
// half-closed) with the code and message of the caller's metadata "x-reply-code" and
// "x-reply-message" (OK without), with trailing metadata "x-trailer: t" and "x-trailer-bin" (bytes
// 0, 1, 2). It remembers each call: method, metadata, remaining deadline, and whether it was
// cancelled.
struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::optional<int64_t> deadline_ms;
  std::vector<std::string> messages;
  bool cancelled = false;
};

inline std::string ToString(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

inline grpc::ByteBuffer ToBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

class GrpcBackend final : public grpc::CallbackGenericService {
 public:
  GrpcBackend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
    EXPECT_TRUE(server_ && port_ > 0);
  }
  ~GrpcBackend() override { Stop(); }

  uint16_t port() const { return static_cast<uint16_t>(port_); }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  std::vector<SeenCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) {
    return WaitUntil([&] { return Calls().size() >= n; });
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(*this, ctx);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(GrpcBackend& backend, grpc::GenericCallbackServerContext* ctx)
        : backend_(backend), ctx_(ctx) {
      SeenCall call;
      call.method = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      auto left = ctx->deadline() - std::chrono::system_clock::now();
      if (left < std::chrono::hours(24)) {
        call.deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      }
      kind_ = call.method.ends_with("/Stream")    ? Kind::kStream
              : call.method.ends_with("/Collect") ? Kind::kCollect
                                                  : Kind::kEcho;
      const auto meta = [&](const char* key) {
        auto it = call.metadata.find(key);
        return it == call.metadata.end() ? std::string() : it->second;
      };
      if (auto code = meta("x-reply-code"); !code.empty()) {
        end_ =
            grpc::Status(static_cast<grpc::StatusCode>(std::stoi(code)), meta("x-reply-message"));
      }
      const bool refuse = call.method.ends_with("/Refuse");
      {
        std::lock_guard lock(backend_.mu_);
        index_ = backend_.calls_.size();
        backend_.calls_.push_back(std::move(call));
      }
      if (refuse) {
        End();
        return;
      }
      ctx->AddInitialMetadata("x-initial", "i");
      StartSendInitialMetadata();
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        if (kind_ == Kind::kCollect) {
          out_ = ToBuffer(collected_);
          StartWrite(&out_);
          return;
        }
        End();
        return;
      }
      std::string message = ToString(in_);
      {
        std::lock_guard lock(backend_.mu_);
        backend_.calls_[index_].messages.push_back(message);
      }
      switch (kind_) {
        case Kind::kStream:
          left_ = std::stoi(message);
          WriteNext();
          break;
        case Kind::kCollect:
          collected_ += (collected_.empty() ? "" : ",") + message;
          StartRead(&in_);
          break;
        case Kind::kEcho:
          out_ = ToBuffer(message);
          StartWrite(&out_);
          break;
      }
    }

    void OnWriteDone(bool ok) override {
      if (!ok) return;
      if (kind_ == Kind::kStream) {
        WriteNext();
      } else if (kind_ == Kind::kCollect) {
        End();
      } else {
        StartRead(&in_);
      }
    }

    void OnCancel() override {
      std::lock_guard lock(backend_.mu_);
      backend_.calls_[index_].cancelled = true;
    }

    void OnDone() override { delete this; }

   private:
    enum class Kind { kEcho, kStream, kCollect };

    void WriteNext() {
      if (sent_ == left_) {
        End();
        return;
      }
      out_ = ToBuffer(std::to_string(sent_++));
      StartWrite(&out_);
    }

    void End() {
      ctx_->AddTrailingMetadata("x-trailer", "t");
      ctx_->AddTrailingMetadata("x-trailer-bin", std::string("\0\1\2", 3));
      Finish(end_);
    }

    GrpcBackend& backend_;
    grpc::GenericCallbackServerContext* ctx_;
    Kind kind_ = Kind::kEcho;
    grpc::Status end_ = grpc::Status::OK;
    size_t index_ = 0;
    grpc::ByteBuffer in_, out_;
    std::string collected_;
    int left_ = 0, sent_ = 0;
  };

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<SeenCall> calls_;
};

// ---------------------------------------------------------------------------------------------
// A call of any method through the generic stub, driven step by step from the test's thread.
class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
       const std::vector<std::pair<std::string, std::string>>& metadata,
       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    for (const auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
    if (timeout) ctx_.set_deadline(std::chrono::system_clock::now() + *timeout);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&ctx_, method, grpc::StubOptions(), this);
    AddHold();
    StartCall();
  }

  bool Write(const std::string& message) {
    wbuf_ = ToBuffer(message);
    {
      std::lock_guard lock(mu_);
      write_done_ = false;
    }
    StartWrite(&wbuf_);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return write_done_; }) && write_ok_;
  }
  void Close() { StartWritesDone(); }
  std::optional<std::string> Read() {
    {
      std::lock_guard lock(mu_);
      read_done_ = false;
    }
    StartRead(&rbuf_);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return read_done_; }) || !read_ok_) {
      return std::nullopt;
    }
    return ToString(rbuf_);
  }
  // Ends the test's part: no more reads or writes. The call's status.
  grpc::Status Finish() {
    RemoveHold();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return done_; })) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the test gave up waiting");
    }
    return status_;
  }
  grpc::ClientContext& context() { return ctx_; }
  // Metadata the server sent, once the call is done.
  std::string Initial(const std::string& key) { return Find(ctx_.GetServerInitialMetadata(), key); }
  std::string Trailing(const std::string& key) {
    return Find(ctx_.GetServerTrailingMetadata(), key);
  }

  void OnWriteDone(bool ok) override {
    Signal([&] { write_done_ = true, write_ok_ = ok; });
  }
  void OnReadDone(bool ok) override {
    Signal([&] { read_done_ = true, read_ok_ = ok; });
  }
  void OnDone(const grpc::Status& status) override {
    Signal([&] { done_ = true, status_ = status; });
  }

 private:
  static std::string Find(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                          const std::string& key) {
    auto it = md.find(key);
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
  }
  template <class F>
  void Signal(F&& change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }

  grpc::ClientContext ctx_;
  grpc::ByteBuffer wbuf_, rbuf_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool write_done_ = false, write_ok_ = false, read_done_ = false, read_ok_ = false;
  bool done_ = false;
  grpc::Status status_;
};

struct UnaryResult {
  grpc::Status status;
  std::optional<std::string> reply;
};

inline UnaryResult Unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& metadata,
                         const std::string& request = "ping") {
  Call call(channel, method, metadata);
  call.Write(request);
  call.Close();
  auto reply = call.Read();
  return {call.Finish(), reply};
}

// ---------------------------------------------------------------------------------------------

// A registration as a replication service makes it: its HTTP API under "/ferrant/", the
// tracker's services on the gRPC port, the health check on the HTTP port.
inline reg::RegisterServiceRequest Registration(const std::string& node, uint16_t http_port,
                                                uint16_t grpc_port) {
  reg::RegisterServiceRequest r;
  r.set_service_id("tvmove@" + node);
  r.set_node_id(node);
  auto* http1 = r.add_endpoints();
  http1->set_port(http_port);
  http1->set_protocol(reg::HTTP1);
  auto* rule = http1->add_paths();
  rule->set_match("/ferrant/(.*)");
  rule->set_replace("/$1");
  auto* http2 = r.add_endpoints();
  http2->set_port(grpc_port);
  http2->set_protocol(reg::HTTP2);
  http2->add_paths()->set_match("com.tarvos.p2p.*");
  r.mutable_health_check_endpoint()->set_port(http_port);
  r.mutable_health_check_endpoint()->set_path("/api/v1/ping");
  return r;
}

// One call on a connection of its own and without credentials, as services reach the registry.
template <class Request, class Response>
inline grpc::Status RegistryCall(uint16_t port,
                                 grpc::Status (reg::ServiceResource::Stub::*method)(
                                     grpc::ClientContext*, const Request&, Response*),
                                 const Request& request) {
  auto channel = grpc::CreateChannel(commons::Sprintf("localhost:%d", static_cast<int>(port)),
                                     grpc::InsecureChannelCredentials());
  auto stub = reg::ServiceResource::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  Response response;
  return (stub.get()->*method)(&ctx, request, &response);
}

inline grpc::Status Register(uint16_t port, const reg::RegisterServiceRequest& request) {
  return RegistryCall(port, &reg::ServiceResource::Stub::RegisterService, request);
}

inline grpc::Status Unregister(uint16_t port, const std::string& service_id,
                               const std::string& node) {
  reg::UnregisterServiceRequest request;
  request.set_service_id(service_id);
  request.set_node_id(node);
  return RegistryCall(port, &reg::ServiceResource::Stub::UnregisterService, request);
}

// Two nodes, each with a registered HTTP and gRPC backend.
class RoutersTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSim({}); }

  void StartSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--node", "n1", "--node", "n2"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = PlatformSim::Start({.extra_args = args});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    for (const char* node : {"n1", "n2"}) {
      auto st = Register(sim_->router_port(node),
                         Registration(node, http_[node]->port(), grpc_[node]->port()));
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
  }

  uint16_t Port(const std::string& node) const { return sim_->router_port(node); }
  std::string Url(const std::string& node, std::string_view target) const {
    return commons::Sprintf("http://127.0.0.1:%d%s", static_cast<int>(Port(node)), target);
  }
  std::shared_ptr<grpc::Channel> Channel(const std::string& node) {
    auto& channel = channels_[node];
    if (!channel)
      channel = grpc::CreateChannel(sim_->router_target(node), grpc::InsecureChannelCredentials());
    return channel;
  }
  // A GET through n1's router; the backend's view of it as JSON.
  json Seen(const FetchResponse& reply) {
    auto j = json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << reply.body;
    return j;
  }

  std::map<std::string, std::unique_ptr<HttpBackend>> http_ = [] {
    std::map<std::string, std::unique_ptr<HttpBackend>> m;
    for (const char* node : {"n1", "n2"}) m[node] = std::make_unique<HttpBackend>(node);
    return m;
  }();
  std::map<std::string, std::unique_ptr<GrpcBackend>> grpc_ = [] {
    std::map<std::string, std::unique_ptr<GrpcBackend>> m;
    for (const char* node : {"n1", "n2"}) m[node] = std::make_unique<GrpcBackend>();
    return m;
  }();
  std::unique_ptr<PlatformSim> sim_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;
};

// Whether the host has the IPv6 loopback address.
inline bool HasIpv6Loopback() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("00000000000000000000000000000001")) return true;
  }
  return false;
}

}  // namespace standins::testing::routers
