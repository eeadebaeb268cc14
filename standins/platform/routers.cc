#include "standins/platform/routers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

#include "access/contracts/registry/registry.grpc.pb.h"
#include "commons/base/format.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "standins/platform/grpc_calls.h"
#include "standins/platform/grpc_forward.h"
#include "standins/platform/grpc_services.h"
#include "standins/platform/http_forward.h"
#include "standins/platform/registry_service.h"
#include "standins/platform/rest.h"
#include "standins/platform/router_http.h"

namespace standins::platform {

namespace {

namespace http = ::platform::http;
namespace reg = com::tarvos::router::v1::registry;
using Clock = std::chrono::steady_clock;

// What a cleartext HTTP/2 client sends first.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a new connection may take to show which protocol it speaks.
constexpr auto kSortTimeout = std::chrono::seconds(60);
// Tries to find a port free on both loopback addresses.
constexpr int kBindAttempts = 20;

commons::Error Errno(std::string_view what) {
  return commons::Errorf(commons::kinds::kUnavailable, "%s: %s", what, std::strerror(errno));
}

// A listening socket on the loopback address of `family` at `port`; non-blocking.
commons::Result<int> Listen(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return commons::Unexpected(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return commons::Unexpected(
        Errno(commons::Sprintf("listen on %s port %d", family == AF_INET ? "127.0.0.1" : "::1",
                               static_cast<int>(port))));
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The port's listeners: 127.0.0.1, and ::1 where the host has it.
commons::Result<std::vector<int>> ListenBoth(uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    auto v4 = Listen(AF_INET, port);
    if (!v4) return commons::Unexpected(v4.error());
    const uint16_t bound = LocalPort(*v4);
    auto v6 = Listen(AF_INET6, bound);
    if (v6) return std::vector<int>{*v4, *v6};
    const int err = errno;
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return std::vector<int>{*v4};
    ::close(*v4);
    // A free port was picked for IPv4 only: pick another.
    if (port != 0 || err != EADDRINUSE || attempt + 1 >= kBindAttempts) {
      return commons::Unexpected(v6.error());
    }
  }
}

struct Node {
  std::string id;
  uint16_t port = 0;
  std::vector<int> listeners;
  std::unique_ptr<RegistryService> registry_service;
  std::unique_ptr<AccessServices> access_services;
  std::unique_ptr<GrpcForwarder> forwarder;
  std::unique_ptr<grpc::Server> grpc;
  http::ServerPtr http;
};

}  // namespace

struct Routers::Impl {
  Sim& sim;
  RouteRegistry& registry;
  ChannelPool channels;
  std::vector<std::unique_ptr<Node>> nodes;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread sorter;

  Impl(Sim& s, RouteRegistry& r) : sim(s), registry(r) {}

  ~Impl() {
    if (sorter.joinable()) {
      stopping = true;
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      sorter.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
    for (auto& node : nodes) {
      for (int fd : node->listeners) ::close(fd);
      if (node->grpc) node->grpc->Shutdown(std::chrono::system_clock::now());
      if (node->http) node->http->Shutdown();
    }
  }

  bool Known(const std::string& id) const {
    for (const auto& node : nodes) {
      if (node->id == id) return true;
    }
    return registry.HasNode(id);
  }

  commons::Status AddNode(const std::string& id, uint16_t want,
                          const std::optional<DepotryTarget>& depotry) {
    auto node = std::make_unique<Node>();
    node->id = id;
    auto listeners = ListenBoth(want);
    if (!listeners) {
      return commons::Unexpected(commons::Errorf("node %s: %s", id, listeners.error().message()));
    }
    node->listeners = *listeners;
    node->port = LocalPort(node->listeners.front());
    auto known = [this](const std::string& n) { return Known(n); };

    // Service objects serve one gRPC server each: a set per node, over the shared state.
    node->registry_service = std::make_unique<RegistryService>(sim, registry, id);
    node->access_services = std::make_unique<AccessServices>(sim);
    node->forwarder = std::make_unique<GrpcForwarder>(sim, registry, channels, id, known);
    grpc::ServerBuilder builder;
    builder.RegisterService(node->registry_service.get());
    node->access_services->AddTo(builder, /*with_fallback=*/false);
    builder.RegisterCallbackGenericService(node->forwarder.get());
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    // Callers' keep-alive pings are welcome at any pace.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    node->grpc = builder.BuildAndStart();
    if (!node->grpc) return commons::Unexpected(commons::Errorf("node %s: no gRPC server", id));

    auto access = std::make_shared<http::Router>(http::Router::Options{.match_raw_path = true});
    if (auto st = AddAccessRoutes(
            *access, sim,
            {.grpc_info = commons::Sprintf("127.0.0.1:%d", static_cast<int>(node->port))});
        !st) {
      return st;
    }
    auto handler = std::make_shared<NodeHttp>(sim, registry, id, depotry, access, known);
    node->http = http::NewServer(
        {}, [handler](http::Request& r, http::ResponseWriter& w) { handler->Serve(r, w); });
    sim.forward_counters().Declare(id);
    nodes.push_back(std::move(node));
    return {};
  }

  struct Pending {
    int fd;
    Node* node;
    Clock::time_point since;
    size_t seen = 0;  // bytes of the preface matched so far
  };

  // Hands the connection on once its first bytes tell; false while they do not yet.
  bool Sort(Pending& p) {
    char buf[kPreface.size()];
    ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0 || static_cast<size_t>(n) <= p.seen) {
      // Gone, or ended without another byte.
      ::close(p.fd);
      return true;
    }
    const size_t got = static_cast<size_t>(n);
    const bool grpc = std::string_view(buf, got) == kPreface.substr(0, got);
    if (grpc && got < kPreface.size()) {
      // A preface in pieces: wake again once one more byte is there.
      p.seen = got;
      int lowat = static_cast<int>(got + 1);
      ::setsockopt(p.fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
      return false;
    }
    int one = 1;
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    if (grpc) {
      grpc::AddInsecureChannelFromFd(p.node->grpc.get(), p.fd);
    } else {
      ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) & ~O_NONBLOCK);
      p.node->http->ServeConnection(http::NewSocketStream(p.fd));
    }
    return true;
  }

  void SortLoop() {
    std::list<Pending> pending;
    std::vector<pollfd> fds;
    std::vector<Node*> listener_nodes;
    while (!stopping.load()) {
      fds.clear();
      listener_nodes.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      for (auto& node : nodes) {
        for (int fd : node->listeners) {
          fds.push_back({fd, POLLIN, 0});
          listener_nodes.push_back(node.get());
        }
      }
      const size_t first_pending = fds.size();
      auto now = Clock::now();
      int timeout = -1;
      for (auto& p : pending) {
        fds.push_back({p.fd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.since + kSortTimeout - now);
        int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Sort the connections already waiting before taking new ones.
      now = Clock::now();
      size_t i = first_pending;
      for (auto it = pending.begin(); it != pending.end(); ++i) {
        const bool ready = fds[i].revents != 0;
        if ((ready && Sort(*it)) || (!ready && now - it->since >= kSortTimeout)) {
          if (!ready) ::close(it->fd);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      for (size_t l = 0; l < listener_nodes.size(); ++l) {
        if (fds[1 + l].revents == 0) continue;
        while (true) {
          int fd = ::accept4(fds[1 + l].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pending.push_back(Pending{fd, listener_nodes[l], Clock::now()});
        }
      }
    }
    for (auto& p : pending) ::close(p.fd);
  }
};

commons::Result<std::unique_ptr<Routers>> Routers::Start(Sim& sim, RouteRegistry& registry,
                                                         RouterOptions options) {
  auto impl = std::make_unique<Impl>(sim, registry);
  std::optional<DepotryTarget> depotry;
  if (!options.depotry_url.empty()) {
    auto parsed = ParseDepotryBaseUrl(options.depotry_url);
    if (!parsed) return commons::Unexpected(parsed.error());
    depotry = std::move(*parsed);
  }
  for (const auto& [id, port] : options.nodes) {
    if (impl->Known(id)) return commons::Unexpected(commons::Errorf("node %s given twice", id));
    if (auto st = impl->AddNode(id, port, depotry); !st) return commons::Unexpected(st.error());
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return commons::Unexpected(Errno("eventfd"));
  Impl* raw = impl.get();
  impl->sorter = std::thread([raw] { raw->SortLoop(); });
  return std::unique_ptr<Routers>(new Routers(std::move(impl)));
}

Routers::Routers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Routers::~Routers() = default;

std::vector<std::pair<std::string, uint16_t>> Routers::Ports() const {
  std::vector<std::pair<std::string, uint16_t>> ports;
  for (const auto& node : impl_->nodes) ports.emplace_back(node->id, node->port);
  return ports;
}

}  // namespace standins::platform
