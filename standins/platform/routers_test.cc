// platform-sim's node routers as a real process, with backends of the test's own on port 0
// registered through the generated registry stub as a service registers: HTTP routing and
// forwarding, gRPC forwarding of every call shape, the access API on a router port, and the
// control API's view of it all.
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

namespace standins::testing {
namespace {

namespace reg = com::tarvos::router::v1::registry;
namespace config = com::tarvos::access::v1::config;
namespace http = ::platform::http;
using ::platform::http::testing::RawConn;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits that only a broken router would exhaust.
constexpr auto kPatience = 60s;
constexpr char kEcho[] = "/com.tarvos.p2p.v1.test.Echo/";

// Polls until `done`; what it waits for is a state, not a time.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using commons::crypto::primitives::Sha256;

// Reproducible bytes: those of the stream at `offset` (a multiple of 8), into `buf`.
void Fill(std::span<char> buf, uint64_t offset) {
  for (size_t i = 0; i < buf.size(); i += 8) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    std::memcpy(buf.data() + i, &x, std::min<size_t>(8, buf.size() - i));
  }
}

// A value of /proc/<pid>/status ("VmHWM", "Threads"), in its own unit.
int64_t ProcStatus(pid_t pid, std::string_view key) {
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
    EXPECT_TRUE(router->HandlePrefix("/", [this](http::Request& r, http::ResponseWriter& w) {
      Serve(r, w);
    }));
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
// It sends initial metadata "x-initial: i" at once (but for Refuse), and ends (once the caller half-closed) with
// the code and message of the caller's metadata "x-reply-code" and "x-reply-message" (OK
// without), with trailing metadata "x-trailer: t" and "x-trailer-bin" (bytes 0, 1, 2). It
// remembers each call: method, metadata, remaining deadline, and whether it was cancelled.
struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::optional<int64_t> deadline_ms;
  std::vector<std::string> messages;
  bool cancelled = false;
};

std::string ToString(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer ToBuffer(const std::string& s) {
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
        end_ = grpc::Status(static_cast<grpc::StatusCode>(std::stoi(code)), meta("x-reply-message"));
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

  void OnWriteDone(bool ok) override { Signal([&] { write_done_ = true, write_ok_ = ok; }); }
  void OnReadDone(bool ok) override { Signal([&] { read_done_ = true, read_ok_ = ok; }); }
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

UnaryResult Unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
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
reg::RegisterServiceRequest Registration(const std::string& node, uint16_t http_port,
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
grpc::Status RegistryCall(
    uint16_t port,
    grpc::Status (reg::ServiceResource::Stub::*method)(grpc::ClientContext*, const Request&,
                                                        Response*),
    const Request& request) {
  auto channel = grpc::CreateChannel(commons::Sprintf("localhost:%d", static_cast<int>(port)),
                                     grpc::InsecureChannelCredentials());
  auto stub = reg::ServiceResource::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  Response response;
  return (stub.get()->*method)(&ctx, request, &response);
}

grpc::Status Register(uint16_t port, const reg::RegisterServiceRequest& request) {
  return RegistryCall(port, &reg::ServiceResource::Stub::RegisterService, request);
}

grpc::Status Unregister(uint16_t port, const std::string& service_id, const std::string& node) {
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
    if (!channel) channel = grpc::CreateChannel(sim_->router_target(node),
                                                grpc::InsecureChannelCredentials());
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
bool HasIpv6Loopback() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("00000000000000000000000000000001")) return true;
  }
  return false;
}

TEST_F(RoutersTest, TheAccessServiceAnswersOnARouterPort) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  if (HasIpv6Loopback()) hosts.push_back("[::1]");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto ping = Fetch({.url = commons::Sprintf("http://%s:%d/access/api/v1/system/ping", host,
                                               static_cast<int>(Port("n1")))});
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(ping->body, "OK");
  }
  auto info = Fetch({.url = Url("n1", "/access/api/v1/system/connection_info")});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(json::parse(info->body)["grpc_info"], sim_->router_target("n1"));

  auto admin = sim_->Join("tvmove@n1", "n1");
  ASSERT_TRUE(admin) << admin.error().message();
  auto stub = config::PlatformConfigResource::NewStub(Channel("n1"));
  for (bool with_token : {true, false}) {
    grpc::ClientContext ctx;
    if (with_token) ctx.AddMetadata("authorization", "Bearer " + *admin);
    config::GetConfigRequest request;
    request.set_configkey("some_key");
    config::ConfigModel reply;
    auto st = stub->GetConfig(&ctx, request, &reply);
    EXPECT_EQ(st.error_code(), with_token ? grpc::StatusCode::OK
                                          : grpc::StatusCode::UNAUTHENTICATED)
        << st.error_message();
  }
}

TEST_F(RoutersTest, RegistrationsShowFieldForFieldAndUnregisteringEndsTheRoutes) {
  const int h1 = http_["n1"]->port(), g1 = grpc_["n1"]->port();
  const json expected_n1 = {
      {"serviceId", "tvmove@n1"},
      {"nodeId", "n1"},
      {"endpoints",
       {{{"port", h1},
         {"protocol", "HTTP1"},
         {"paths", {{{"match", "/ferrant/(.*)"}, {"replace", "/$1"}}}}},
        {{"port", g1},
         {"protocol", "HTTP2"},
         {"paths", {{{"match", "com.tarvos.p2p.*"}, {"replace", ""}}}}}}},
      {"healthCheckEndpoint", {{"port", h1}, {"path", "/api/v1/ping"}}}};
  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations) << registrations.error().message();
  ASSERT_EQ(registrations->size(), 2u);
  EXPECT_EQ((*registrations)[0], expected_n1);
  EXPECT_EQ((*registrations)[1]["nodeId"], "n2");

  // Again under the same ids: replaced in its place, not added.
  auto again = Registration("n1", http_["n1"]->port(), grpc_["n1"]->port());
  again.mutable_health_check_endpoint()->set_path("/api/v2/ping");
  ASSERT_TRUE(Register(Port("n2"), again).ok());
  registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 2u);
  EXPECT_EQ((*registrations)[0]["healthCheckEndpoint"]["path"], "/api/v2/ping");

  // What the registry cannot route by is refused.
  for (auto broken : {std::string("/ferrant/(.*"), std::string()}) {
    auto bad = Registration("n3", 1000, 1001);
    if (!broken.empty()) {
      bad.mutable_endpoints(0)->mutable_paths(0)->set_match(broken);
    } else {
      bad.mutable_endpoints(0)->mutable_paths(0)->set_replace("/$1\r\nX-Evil: 1");
    }
    EXPECT_EQ(Register(Port("n1"), bad).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  auto routed = Fetch({.url = Url("n2", "/ferrant/api/v1/ping"),
                       .headers = {{"X-Tarvos-Route-To", "n1"}}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  ASSERT_TRUE(Unregister(Port("n2"), "tvmove@n1", "n1").ok());
  routed = Fetch({.url = Url("n2", "/ferrant/api/v1/ping"),
                  .headers = {{"X-Tarvos-Route-To", "n1"}}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 503) << routed->body;
  registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 1u);

  // Registry calls are journaled with the node whose port took them.
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  int registry_calls = 0;
  for (const auto& e : *journal) {
    if (e["method"] == "/com.tarvos.router.v1.registry.ServiceResource/UnregisterService") {
      ++registry_calls;
      EXPECT_EQ(e["node"], "n2");
      EXPECT_EQ(e["code"], "OK");
    }
  }
  EXPECT_EQ(registry_calls, 1);
}

TEST_F(RoutersTest, HttpRequestsGoWhereTheRulesAndTheRouteToHeaderSay) {
  struct Case {
    std::string name;
    std::string target;
    HeaderList headers;
    long status;
    std::string backend;  // whose view the reply is, when one answered
    std::string seen_target;
  };
  const Case cases[] = {
      {"own node", "/ferrant/api/v1/ping?a=1", {}, 200, "n1", "/api/v1/ping?a=1"},
      {"named node", "/ferrant/api/v1/ping?a=1", {{"X-Tarvos-Route-To", "n2"}}, 200, "n2",
       "/api/v1/ping?a=1"},
      {"header in any case", "/ferrant/x", {{"x-tarvos-route-to", "n2"}}, 200, "n2", "/x"},
      {"raw path, never decoded", "/ferrant/a%2Fb%20c?q=%41", {}, 200, "n1", "/a%2Fb%20c?q=%41"},
      {"the target's own 5xx", "/ferrant/status/503", {}, 503, "", ""},
      {"unknown node", "/ferrant/x", {{"X-Tarvos-Route-To", "nx"}}, 503, "", ""},
      {"named node without a rule", "/other", {{"X-Tarvos-Route-To", "n2"}}, 503, "", ""},
      {"no rule", "/other", {}, 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Fetch({.url = Url("n1", c.target), .headers = c.headers});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (!c.backend.empty()) {
      auto seen = Seen(*reply);
      EXPECT_EQ(seen["backend"], c.backend);
      EXPECT_EQ(seen["target"], c.seen_target);
    }
  }
  auto own = Fetch({.url = Url("n1", "/ferrant/status/503")});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, "backend 503");

  // A target that is down.
  http_["n2"]->Stop();
  auto down = Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->status, 502) << down->body;

  // The journal has every forward, with where it went.
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  std::vector<std::tuple<std::string, std::string, int>> forwards;
  for (const auto& e : *journal) {
    if (e["surface"] != "http-forward") continue;
    EXPECT_EQ(e["node"], "n1");
    forwards.emplace_back(e["route_to"], e["upstream"], e["status"]);
  }
  ASSERT_EQ(forwards.size(), std::size(cases) + 2);
  EXPECT_EQ(forwards[1], std::make_tuple(std::string("n2"),
                                         commons::Sprintf("127.0.0.1:%d/api/v1/ping?a=1",
                                                          static_cast<int>(http_["n2"]->port())),
                                         200));
  EXPECT_EQ(std::get<1>(forwards[5]), "");
  EXPECT_EQ(std::get<2>(forwards.back()), 502);
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  // Five cases, the second 503 and the 502 reached a target.
  EXPECT_EQ((*counters)["routers"]["n1"]["forwarded_requests"], 7);
}

TEST_F(RoutersTest, HopByHopHeadersEndAtTheRouterAndKeepAliveHolds) {
  auto conn = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Send(
      "POST /ferrant/echo?q=1 HTTP/1.1\r\n"
      "Host: router\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "X-Hop: secret\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic abc\r\n"
      "TE: trailers\r\n"
      "Upgrade: h2c\r\n"
      "X-End: kept\r\n"
      "Authorization: Bearer t\r\n"
      "X-Forwarded-For: 10.0.0.1\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello"));
  auto reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("X-Reply-End"), "kept");
  EXPECT_EQ(reply->Header("Keep-Alive"), "");
  auto seen = json::parse(reply->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/echo?q=1");
  EXPECT_EQ(seen["body_length"], 5);
  const json& h = seen["headers"];
  EXPECT_EQ(h["X-End"], json({"kept"}));
  EXPECT_EQ(h["Authorization"], json({"Bearer t"}));
  EXPECT_EQ(h["X-Forwarded-For"], json({"10.0.0.1, 127.0.0.1"}));
  EXPECT_EQ(h["Content-Length"], json({"5"}));
  EXPECT_EQ(h["Host"],
            json({commons::Sprintf("127.0.0.1:%d", static_cast<int>(http_["n1"]->port()))}));
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Te", "Upgrade",
                           "Transfer-Encoding"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }

  // The same connection again: a chunked body after "Expect: 100-continue".
  ASSERT_TRUE((*conn)->Send(
      "PUT /ferrant/upload HTTP/1.1\r\nHost: router\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n"));
  auto cont = (*conn)->ReadHead();
  ASSERT_TRUE(cont) << cont.error().message();
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE((*conn)->Send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  reply = (*conn)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().message();
  seen = json::parse(reply->body);
  EXPECT_EQ(seen["body_length"], 5);
  EXPECT_EQ(seen["headers"]["Transfer-Encoding"], json({"chunked"}));
  EXPECT_FALSE(seen["headers"].contains("Expect"));
}

TEST_F(RoutersTest, ATargetThatBreaksOffIsNeverPassedOffAsWhole) {
  BrokenBackend broken;
  reg::RegisterServiceRequest r;
  r.set_service_id("tvmove@n3");
  r.set_node_id("n3");
  auto* endpoint = r.add_endpoints();
  endpoint->set_port(broken.port());
  endpoint->set_protocol(reg::HTTP1);
  endpoint->add_paths()->set_match("/broken/.*");
  ASSERT_TRUE(Register(Port("n1"), r).ok());

  struct Case {
    std::string name;
    std::string script;
    int status;               // what the caller's head says
    std::string body_before;  // what arrives before the reply is cut off
  };
  const Case cases[] = {
      {"before the status line", "", 502, ""},
      {"inside the status line", "HTTP/1.1 20", 502, ""},
      {"inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       200, "abc"},
      {"inside a body of known length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200,
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broken.Script(c.script);
    auto conn = RawConn::Dial(Port("n1"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Send(
        "GET /broken/x HTTP/1.1\r\nHost: router\r\nX-Tarvos-Route-To: n3\r\n\r\n"));
    if (c.status == 502) {
      auto reply = (*conn)->ReadReply();
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 502);
      continue;
    }
    auto head = (*conn)->ReadHead();
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, c.status);
    // Whatever the framing, the caller must see the reply end before it is complete.
    auto rest = (*conn)->ReadToEnd();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_NE(rest->find(c.body_before), std::string::npos) << *rest;
    EXPECT_EQ(rest->find("0\r\n\r\n"), std::string::npos) << *rest;
    EXPECT_LT(rest->size(), head->Header("Content-Length").empty() ? 100u : 10u) << *rest;
  }
}

TEST_F(RoutersTest, AChunkedReplyPassesChunkByChunk) {
  auto conn = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Send("GET /ferrant/stream/3 HTTP/1.1\r\nHost: router\r\n\r\n"));
  auto head = (*conn)->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  // The backend sends each chunk only after the test has read the one before.
  for (int i = 0; i < 3; ++i) {
    http_["n1"]->Release();
    auto chunk = (*conn)->ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(*chunk, commons::Sprintf("chunk %d\n", i));
  }
  auto end = (*conn)->ReadChunk();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, "");
}

TEST_F(RoutersTest, GigabyteBodiesStreamBothWaysInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so peak memory says nothing there.
  GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
#endif
  constexpr uint64_t kSize = 1ull << 30;
  constexpr size_t kPiece = 64 * 1024;
  const pid_t pid = sim_->pid();
  // Warm up: the first forward sets up what every later one shares.
  ASSERT_TRUE(Fetch({.url = Url("n1", "/ferrant/warm")}));
  const int64_t before_kb = ProcStatus(pid, "VmHWM");
  ASSERT_GT(before_kb, 0);

  auto up = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Send(
      "PUT /ferrant/big HTTP/1.1\r\nHost: router\r\nTransfer-Encoding: chunked\r\n\r\n"));
  Sha256 sent;
  std::vector<char> buf(kPiece);
  const std::string size_line = commons::Sprintf("%x\r\n", kPiece);
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    Fill(buf, offset);
    std::string_view piece(buf.data(), buf.size());
    sent.Update(piece);
    ASSERT_TRUE((*up)->Send(size_line));
    ASSERT_TRUE((*up)->Send(piece));
    ASSERT_TRUE((*up)->Send("\r\n"));
  }
  ASSERT_TRUE((*up)->Send("0\r\n\r\n"));
  auto put = (*up)->ReadReply();
  ASSERT_TRUE(put) << put.error().message();
  auto seen = json::parse(put->body);
  EXPECT_EQ(seen["body_length"], kSize);
  EXPECT_EQ(seen["body_sha256"], sent.HexSum());

  auto down = RawConn::Dial(Port("n1"));
  ASSERT_TRUE(down);
  ASSERT_TRUE((*down)->Send(commons::Sprintf(
      "GET /ferrant/bytes/%d HTTP/1.1\r\nHost: router\r\n\r\n", static_cast<int64_t>(kSize))));
  auto head = (*down)->ReadHead();
  ASSERT_TRUE(head) << head.error().message();
  ASSERT_EQ(head->status, 200);
  Sha256 got, expected;
  uint64_t received = 0;
  while (true) {
    auto chunk = (*down)->ReadChunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->empty()) break;
    got.Update(*chunk);
    received += chunk->size();
  }
  for (uint64_t offset = 0; offset < kSize; offset += kPiece) {
    Fill(buf, offset);
    expected.Update(std::string_view(buf.data(), buf.size()));
  }
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(got.HexSum(), expected.HexSum());

  const int64_t after_kb = ProcStatus(pid, "VmHWM");
  EXPECT_LT(after_kb - before_kb, 64 * 1024)
      << "peak resident memory grew by " << after_kb - before_kb << " KiB";
}

TEST_F(RoutersTest, TheDepotryPrefixGoesToTheConfiguredDepotry) {
  auto depotry = DepotrySim::Start();
  ASSERT_TRUE(depotry) << depotry.error().message();
  // Without --depotry: nowhere to go.
  auto none = Fetch({.url = Url("n1", "/depotry/api/system/service_id"),
                     .headers = (*depotry)->AuthHeaders()});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);

  StartSim({"--depotry", (*depotry)->base_url()});
  auto id = Fetch({.url = Url("n1", "/depotry/api/system/service_id"),
                   .headers = (*depotry)->AuthHeaders()});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->status, 200) << id->body;
  EXPECT_EQ(id->body, "tvdep@sim-node");
  // Depotry's own refusal passes as it is.
  auto refused = Fetch({.url = Url("n2", "/depotry/api/system/service_id")});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(RoutersTest, AUnaryCallReachesTheNamedNodeWithItsMetadataAndDeadline) {
  const std::string request("\0\1binary\xff", 9);
  Call call(Channel("n1"), std::string(kEcho) + "Unary",
            {{"x-tarvos-route-to", "n2"},
             {"system-auth", "system-token"},
             {"user-auth", "user-token"},
             {"authorization", "Bearer b"},
             {"uber-trace-id", "abc:def:0:1"},
             {"x-raw-bin", std::string("\0\xfe", 2)}},
            5s);
  ASSERT_TRUE(call.Write(request));
  call.Close();
  auto reply = call.Read();
  auto status = call.Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply, request);
  EXPECT_EQ(call.Initial("x-initial"), "i");

  ASSERT_TRUE(grpc_["n2"]->WaitCalls(1));
  EXPECT_TRUE(grpc_["n1"]->Calls().empty());
  const SeenCall seen = grpc_["n2"]->Calls()[0];
  EXPECT_EQ(seen.method, std::string(kEcho) + "Unary");
  EXPECT_EQ(seen.messages, std::vector<std::string>{request});
  const auto meta = [&](const char* key) {
    auto it = seen.metadata.find(key);
    return it == seen.metadata.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(meta("system-auth"), "system-token");
  EXPECT_EQ(meta("user-auth"), "user-token");
  EXPECT_EQ(meta("authorization"), "Bearer b");
  EXPECT_EQ(meta("uber-trace-id"), "abc:def:0:1");
  EXPECT_EQ(meta("x-tarvos-route-to"), "n2");
  EXPECT_EQ(meta("x-raw-bin"), std::string("\0\xfe", 2));
  EXPECT_EQ(seen.metadata.count("system-auth"), 1u);
  ASSERT_TRUE(seen.deadline_ms);
  // The wire rounds a time-out up a little at each hop.
  EXPECT_LE(*seen.deadline_ms, 5100);
  EXPECT_GT(*seen.deadline_ms, 0);
}

TEST_F(RoutersTest, TheTargetsStatusAndMetadataPassUnchanged) {
  struct Case {
    std::string method;
    grpc::StatusCode code;
    std::string message;
  };
  for (const auto& c : {Case{"Unary", grpc::StatusCode::PERMISSION_DENIED, "no"},
                        Case{"Refuse", grpc::StatusCode::PERMISSION_DENIED, "no"},
                        Case{"Unary", grpc::StatusCode::UNAVAILABLE, "the backend's own"},
                        Case{"Refuse", grpc::StatusCode::UNAVAILABLE, "the backend's own"},
                        Case{"Unary", grpc::StatusCode::OK, ""}}) {
    SCOPED_TRACE(c.method + " " + c.message);
    Call call(Channel("n1"), std::string(kEcho) + c.method,
              {{"x-reply-code", std::to_string(static_cast<int>(c.code))},
               {"x-reply-message", c.message}});
    call.Write("m");
    call.Close();
    call.Read();
    auto status = call.Finish();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(call.Trailing("x-trailer"), "t");
    EXPECT_EQ(call.Trailing("x-trailer-bin"), std::string("\0\1\2", 3));
  }
}

TEST_F(RoutersTest, StreamsOfEveryShapeArriveInOrder) {
  {
    SCOPED_TRACE("server stream");
    Call call(Channel("n1"), std::string(kEcho) + "Stream", {});
    ASSERT_TRUE(call.Write("1000"));
    call.Close();
    for (int i = 0; i < 1000; ++i) {
      auto m = call.Read();
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(*m, std::to_string(i));
    }
    EXPECT_FALSE(call.Read());
    EXPECT_TRUE(call.Finish().ok());
  }
  {
    SCOPED_TRACE("client stream");
    Call call(Channel("n2"), std::string(kEcho) + "Collect", {{"x-tarvos-route-to", "n1"}});
    for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(call.Write(m));
    call.Close();
    EXPECT_EQ(call.Read(), "a,b,c");
    EXPECT_TRUE(call.Finish().ok());
  }
  {
    SCOPED_TRACE("bidi");
    Call call(Channel("n1"), std::string(kEcho) + "Bidi", {});
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(call.Write("m" + std::to_string(i)));
      ASSERT_EQ(call.Read(), "m" + std::to_string(i));
    }
    call.Close();
    EXPECT_FALSE(call.Read());
    EXPECT_TRUE(call.Finish().ok());
  }
}

TEST_F(RoutersTest, ACallerCancelEndsTheTargetsCall) {
  Call call(Channel("n1"), std::string(kEcho) + "Bidi", {{"x-tarvos-route-to", "n2"}});
  ASSERT_TRUE(call.Write("hello"));
  ASSERT_EQ(call.Read(), "hello");
  call.context().TryCancel();
  EXPECT_EQ(call.Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(WaitUntil([&] {
    auto calls = grpc_["n2"]->Calls();
    return !calls.empty() && calls[0].cancelled;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    auto counters = sim_->Counters();
    return counters && (*counters)["routers"]["n1"]["open_streams"] == 0;
  }));
}

TEST_F(RoutersTest, CallsTheRouterCannotDeliverAreAnsweredAtOnce) {
  grpc_["n2"]->Stop();
  struct Case {
    std::string name;
    std::string method;
    std::string route_to;
    grpc::StatusCode code;
    std::string in_message;
  };
  const Case cases[] = {
      {"unknown node", std::string(kEcho) + "Unary", "nx", grpc::StatusCode::UNAVAILABLE,
       "\"nx\""},
      {"target down", std::string(kEcho) + "Unary", "n2", grpc::StatusCode::UNAVAILABLE,
       "\"n2\""},
      {"named node without a rule", "/com.example.X/Y", "n2", grpc::StatusCode::UNAVAILABLE,
       "\"n2\""},
      {"no rule of the own node", "/com.example.X/Y", "", grpc::StatusCode::UNIMPLEMENTED,
       "com.example.X"},
      {"own node", std::string(kEcho) + "Unary", "", grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> md;
    if (!c.route_to.empty()) md.emplace_back("x-tarvos-route-to", c.route_to);
    // Without a deadline: an answer must come from the router, not from a time-out.
    auto result = Unary(Channel("n1"), c.method, md);
    EXPECT_EQ(result.status.error_code(), c.code) << result.status.error_message();
    EXPECT_NE(result.status.error_message().find(c.in_message), std::string::npos)
        << result.status.error_message();
  }
  EXPECT_EQ(grpc_["n1"]->Calls().size(), 1u);
}

TEST_F(RoutersTest, IdleStreamsHoldNoThreadOfTheirOwn) {
  const pid_t pid = sim_->pid();
  std::vector<std::unique_ptr<Call>> calls;
  auto open = [&](size_t n) {
    while (calls.size() < n) {
      calls.push_back(std::make_unique<Call>(Channel("n1"), std::string(kEcho) + "Bidi",
                                             std::vector<std::pair<std::string, std::string>>{
                                                 {"x-tarvos-route-to", "n2"}}));
    }
    return grpc_["n2"]->WaitCalls(n);
  };
  ASSERT_TRUE(open(10));
  const int64_t threads_10 = ProcStatus(pid, "Threads");
  ASSERT_TRUE(open(200));
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["routers"]["n1"]["open_streams"], 200);
  const int64_t threads_200 = ProcStatus(pid, "Threads");
  EXPECT_LE(threads_200, threads_10 + 8) << threads_10 << " threads with 10 streams";

  for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(calls[i]->Write(std::to_string(i)));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]->Read(), std::to_string(i));
  for (auto& call : calls) {
    call->Close();
    EXPECT_TRUE(call->Finish().ok());
  }
}

TEST_F(RoutersTest, FaultSwitchesActOnRegistryCallsAndForwards) {
  ASSERT_TRUE(sim_->AddFault({{"grpc_method",
                               "/com.tarvos.router.v1.registry.ServiceResource/RegisterService"},
                              {"code", "UNAVAILABLE"},
                              {"message", "registry down"}}));
  auto registration = Registration("n1", http_["n1"]->port(), grpc_["n1"]->port());
  auto st = Register(Port("n1"), registration);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "registry down");
  EXPECT_TRUE(Register(Port("n1"), registration).ok());

  ASSERT_TRUE(sim_->AddFault({{"forward_to", "n2"}, {"status", 503}, {"message", "switched"}}));
  ASSERT_TRUE(sim_->AddFault({{"forward_to", "n2"}, {"code", "UNAVAILABLE"}, {"message", "off"}}));
  auto http_reply =
      Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(http_reply);
  EXPECT_EQ(http_reply->status, 503);
  EXPECT_EQ(http_reply->body, "switched\n");
  auto grpc_reply = Unary(Channel("n1"), std::string(kEcho) + "Unary", {{"x-tarvos-route-to", "n2"}});
  EXPECT_EQ(grpc_reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(grpc_reply.status.error_message(), "off");
  EXPECT_TRUE(grpc_["n2"]->Calls().empty());

  // Each switch fired once.
  http_reply = Fetch({.url = Url("n1", "/ferrant/x"), .headers = {{"X-Tarvos-Route-To", "n2"}}});
  ASSERT_TRUE(http_reply);
  EXPECT_EQ(http_reply->status, 200);
  grpc_reply = Unary(Channel("n1"), std::string(kEcho) + "Unary", {{"x-tarvos-route-to", "n2"}});
  EXPECT_TRUE(grpc_reply.status.ok()) << grpc_reply.status.error_message();
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)["routers"]["n1"],
            json({{"forwarded_requests", 1}, {"forwarded_calls", 1}, {"open_streams", 0}}));
}

}  // namespace
}  // namespace standins::testing
