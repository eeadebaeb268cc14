// The listener and the connections of Server: Boost.Beast parses requests read from a Stream
// (a socket the listener accepted, or whatever a caller handed in). Each connection owns a
// thread; nothing here runs an io_context.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "commons/base/format.h"
#include "platform/http/beast_stream.h"
#include "platform/http/response_writer_impl.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Input read beyond the parser's needs at a time; bounds the memory a connection holds.
constexpr size_t kReadChunk = 64 * 1024;
// A closing connection reads what the client still sends for this long, at most this much.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return commons::Sprintf("[%s]:%d", host, port);
  return commons::Sprintf("%s:%d", host, port);
}

using Clock = std::chrono::steady_clock;

// The moment `d` from now; none for a zero or negative `d`, or one too far to represent.
std::optional<Clock::time_point> After(commons::Duration d) {
  if (d <= commons::Duration(0)) return std::nullopt;
  auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// The stream as Beast reads it: every read waits for the client's next byte at most `idle`, and
// never past `deadline`. A wait that runs out fails with asio::error::timed_out.
class TimedStream {
 public:
  explicit TimedStream(Stream& stream) : stream_(stream) {}

  // Applies to the reads that follow; zero `idle` and no deadline wait forever.
  void Limit(commons::Duration idle, std::optional<Clock::time_point> deadline) {
    idle_ = idle;
    deadline_ = deadline;
  }

  // Waits until a read would not block (data, the end or an error), within the limits.
  bool WaitReadable(boost::system::error_code& ec) {
    std::optional<Clock::time_point> until = After(idle_);
    if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
    if (stream_.WaitReadable(until)) return true;
    ec = asio::error::timed_out;
    return false;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (!WaitReadable(ec)) return 0;
    return reader_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::string Explain(const boost::system::error_code& ec) const { return reader_.Explain(ec); }

 private:
  Stream& stream_;
  BeastStream reader_{stream_};
  commons::Duration idle_{0};
  std::optional<Clock::time_point> deadline_;
};

// The request body straight off the socket, through the parser (which removes the chunking).
class BodyReader final : public commons::io::Reader {
 public:
  BodyReader(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    // Beast reads no more than the buffer's free capacity (at least 512 bytes), and a buffer
    // that the parser keeps emptying never grows: without room, a large body would arrive 512
    // bytes per system call.
    if (buffer_.capacity() < kReadChunk) buffer_.reserve(kReadChunk);
    Update();
  }

  commons::Result<size_t> Read(std::span<char> buf) override {
    if (error_) return commons::Unexpected(*error_);
    if (done_.load() || buf.empty()) return 0;
    while (true) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      boost::system::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      size_t n = buf.size() - body.size;
      body.data = nullptr;
      Update();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        error_ = commons::Errorf(commons::kinds::kUnavailable, "read request body: %s",
                                 stream_.Explain(ec));
        if (n > 0) return n;
        return commons::Unexpected(*error_);
      }
      if (n > 0 || done_.load()) return n;
    }
  }

  bool Done() const { return done_.load(); }

  // Whether the unread rest is unknown or more than `limit` bytes; safe from any thread.
  bool TooMuchLeft(size_t limit) const {
    if (done_.load()) return false;
    int64_t left = remaining_.load();
    return left < 0 || static_cast<uint64_t>(left) > limit;
  }

  // Skips the unread rest; false when it is more than `limit` bytes or cannot be read.
  bool Drain(size_t limit) {
    char scratch[16 * 1024];
    size_t drained = 0;
    while (!done_.load()) {
      if (drained > limit) return false;
      auto n = Read(scratch);
      if (!n) return false;
      drained += *n;
    }
    return true;
  }

 private:
  void Update() {
    done_.store(parser_.is_done());
    auto left = parser_.content_length_remaining();
    remaining_.store(left ? static_cast<int64_t>(*left) : -1);
  }

  TimedStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  // Read by the thread that commits the reply header, which may not be the reading one.
  std::atomic<bool> done_{false};
  std::atomic<int64_t> remaining_{-1};
  std::optional<commons::Error> error_;
};

// Hands the request's body to the Request without giving it ownership.
class BodyRef final : public commons::io::Reader {
 public:
  explicit BodyRef(BodyReader& body) : body_(body) {}
  commons::Result<size_t> Read(std::span<char> buf) override { return body_.Read(buf); }

 private:
  BodyReader& body_;
};

// One thread that waits for every parked connection: a connection waiting for its next request
// holds no thread of its own. Each watch fires once, from the poller's thread, when its
// descriptor turns readable (bytes, the end or an error) or its deadline passes.
class Poller {
 public:
  using Wake = std::function<void()>;

  Poller() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || event_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev) != 0) return;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::exception&) {
      // Without the thread nothing is parked: connections wait on threads of their own.
    }
  }

  // Only once nothing is watched any more: a pending watch would never fire.
  ~Poller() {
    stop_.store(true);
    Signal();
    if (thread_.joinable()) thread_.join();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  // False when the descriptor cannot be watched (the caller then waits itself).
  bool Watch(int fd, std::optional<Clock::time_point> until, Wake wake) {
    if (!thread_.joinable() || fd < 0) return false;
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    watches_.emplace(id, Entry{fd, until, std::move(wake)});
    // The loop may sleep past this deadline.
    if (until) Signal();
    return true;
  }

 private:
  struct Entry {
    int fd;
    std::optional<Clock::time_point> until;
    Wake wake;
  };

  void Signal() {
    uint64_t one = 1;
    if (event_fd_ >= 0) (void)!::write(event_fd_, &one, sizeof one);
  }

  void Loop() {
    std::vector<epoll_event> events(64);
    while (!stop_.load()) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (const auto& [id, entry] : watches_) {
          if (!entry.until) continue;
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*entry.until - now).count();
          left = std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max());
          if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
      }
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) n = 0;
      std::vector<Wake> due;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          uint64_t id = events[i].data.u64;
          if (id == 0) {
            uint64_t count = 0;
            (void)!::read(event_fd_, &count, sizeof count);
            continue;
          }
          TakeLocked(id, due);
        }
        auto now = Clock::now();
        std::vector<uint64_t> expired;
        for (const auto& [id, entry] : watches_) {
          if (entry.until && *entry.until <= now) expired.push_back(id);
        }
        for (uint64_t id : expired) TakeLocked(id, due);
      }
      for (auto& wake : due) wake();
    }
  }

  void TakeLocked(uint64_t id, std::vector<Wake>& due) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    due.push_back(std::move(it->second.wake));
    watches_.erase(it);
  }

  int epoll_fd_ = -1;
  int event_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> watches_;
  std::thread thread_;
};

class ServerImpl;

class Connection final : public internal::Wire {
 public:
  // `already_read`: bytes taken off the stream before, read first.
  Connection(ServerImpl& server, StreamPtr stream, std::string_view already_read, uint64_t id);
  // Serves requests until the connection ends, then closes it (true), or until it waits for its
  // next request parked on the server's poller (false), which runs it again on a new thread.
  bool Run(const std::shared_ptr<Connection>& self);
  // Closes without serving.
  void Close();
  // Cuts the stream of a connection that will not run again.
  void Abandon();
  commons::Status Send(std::span<const std::string_view> pieces) override;
  commons::Result<TakenConnection> TakeOver() override;

 private:
  bool WaitForRequest();
  // Reads and answers one request; false when the connection has to end.
  bool ServeOne();
  void SendRaw(std::string_view text);

  ServerImpl& server_;
  // Null once a handler took the stream over.
  StreamPtr conn_;
  TimedStream stream_{*conn_};
  const uint64_t id_;
  beast::flat_buffer buffer_;
  // Set while the connection waits on the poller, and the end of that idle wait.
  bool parked_ = false;
  std::optional<Clock::time_point> idle_until_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(options_.log_requests ? RequestLog()(std::move(handler)) : std::move(handler)),
        logger_(options_.logger ? options_.logger : commons::log::NilLogger()),
        acceptor_(io_),
        ctx_(commons::WithCancel(options_.base_context)) {}

  ~ServerImpl() override {
    Shutdown();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !serving_; });
    for (auto& [id, conn] : conns_) {
      if (conn.stream) conn.stream->Abort();
    }
    cv_.wait(lock, [&] { return conns_.empty(); });
    std::vector<std::thread> ended = std::move(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
    if (int fd = wake_fd_.load(); fd >= 0) ::close(fd);
  }

  commons::Status Start() override;
  uint16_t port() const override {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string Addr() const override {
    std::lock_guard lock(mu_);
    return addr_;
  }
  commons::Status Serve() override;
  void Shutdown() override;
  void Close() override;
  void ServeConnection(StreamPtr stream, std::string already_read) override;

  // For connections.
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  commons::log::Logger& logger() const { return *logger_; }
  const commons::Context& context() const { return ctx_.first; }
  bool ShuttingDown() const { return shutting_down_.load(); }
  // `idle`: the connection waits for a request (a kept-alive one once it answered one).
  void SetIdle(uint64_t id, bool idle, bool* keep);
  // For a connection handed in: waits until it may hold one of the max_connections slots,
  // closing the longest idle kept-alive connection meanwhile; false once shutting down.
  bool TakeSlot(uint64_t id);
  // The connection's stream is no longer the server's: never aborted, no slot.
  void Release(uint64_t id);
  // Hands the waiting connection to the poller, which runs it again on a new thread once `fd`
  // is readable or at `until`; false when it cannot (the caller waits itself).
  bool Park(uint64_t id, const std::shared_ptr<Connection>& conn, int fd,
            std::optional<Clock::time_point> until);

 private:
  struct ConnRecord {
    Stream* stream = nullptr;
    // Counts against max_connections; a connection handed in waits for one.
    bool holds_slot = false;
    bool idle = true;
    // Waits for a request after answering one; may be closed to free a slot at the cap.
    bool kept_alive = false;
    Clock::time_point idle_since;
    std::thread thread;
  };

  commons::Status Closed() const {
    return commons::Unexpected(commons::Error(kServerClosed, "http: Server closed"));
  }
  // `accepted`: from the listener, which took a slot for it.
  void StartConnection(StreamPtr stream, std::string already_read, bool accepted);
  // Waits until fewer than max_connections are open; false once shutting down. While a new
  // connection waits in the listener's queue, closes the longest idle kept-alive one to make room.
  bool WaitForSlot();
  // Under mu_.
  void DrainLongestIdle();
  // Wakes WaitForSlot to look again.
  void Wake();
  void Ended(uint64_t id);
  void JoinEnded();
  // The body of a connection's thread.
  void RunConnection(uint64_t id, const std::shared_ptr<Connection>& conn);

  const ServerOptions options_;
  const Handler handler_;
  const commons::log::LoggerPtr logger_;
  asio::io_context io_;  // sockets need one; it never runs
  tcp::acceptor acceptor_;
  std::pair<commons::Context, commons::CancelFunc> ctx_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> listen_fd_{-1};
  // An eventfd, for the serve thread while it waits at the cap.
  std::atomic<int> wake_fd_{-1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool serving_ = false;
  uint16_t port_ = 0;
  std::string addr_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, ConnRecord> conns_;
  // Connections that hold a slot.
  size_t slots_ = 0;
  // The kept-alive connection closed to free a slot, while it winds down.
  std::optional<uint64_t> draining_;
  std::vector<std::thread> ended_;
  // Last: destroyed first, once no connection is left to wake.
  Poller poller_;
};

commons::Status ServerImpl::Start() {
  std::lock_guard lock(mu_);
  if (started_) return commons::Unexpected(commons::Errorf("http: server already started"));
  if (shutting_down_.load()) return Closed();
  const std::string where = HostPort(options_.host, options_.port);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (options_.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), options_.port);
  } else if (auto address = asio::ip::make_address(options_.host, ec); !ec) {
    endpoint = tcp::endpoint(address, options_.port);
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || results.empty()) {
      return commons::Unexpected(commons::Errorf("listen tcp %s: lookup %s: %s", where,
                                                 options_.host,
                                                 ec ? ec.message() : std::string("no such host")));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  auto fail = [&](std::string_view step) {
    auto err = commons::Errorf("listen tcp %s: %s: %s", where, step, ec.message());
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return commons::Unexpected(err);
  };
  if (acceptor_.open(endpoint.protocol(), ec); ec) {
    if (!options_.host.empty()) return fail("socket");
    // No IPv6 here: every interface is the IPv4 "any" address.
    endpoint = tcp::endpoint(tcp::v4(), options_.port);
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("socket");
  }
  if (endpoint.address().is_v6() && options_.host.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname");
  port_ = local.port();
  addr_ = HostPort(options_.host.empty() ? std::string() : local.address().to_string(), port_);
  if (options_.max_connections > 0) {
    wake_fd_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd_.load() < 0) {
      ec.assign(errno, boost::system::system_category());
      return fail("eventfd");
    }
  }
  listen_fd_.store(acceptor_.native_handle());
  started_ = true;
  return {};
}

commons::Status ServerImpl::Serve() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return commons::Unexpected(commons::Errorf("http: server not started"));
    if (serving_) return commons::Unexpected(commons::Errorf("http: server already serving"));
    serving_ = true;
  }
  auto done = [&](commons::Status status) {
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return status;
  };
  commons::Duration backoff{0};
  while (true) {
    JoinEnded();
    if (shutting_down_.load() || !WaitForSlot()) return done(Closed());
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (shutting_down_.load()) return done(Closed());
    if (!ec) {
      backoff = commons::Duration(0);
      StreamPtr stream = NewSocketStream(socket.release());
      if (options_.tls) stream = NewTlsStream(std::move(stream), options_.tls);
      StartConnection(std::move(stream), {}, /*accepted=*/true);
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
        ec == asio::error::try_again || ec.value() == EPROTO) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of resources for now: wait for connections to end rather than give up listening.
      backoff = std::min<commons::Duration>(
          std::chrono::seconds(1),
          std::max<commons::Duration>(std::chrono::milliseconds(5), backoff * 2));
      logger_->Errorfc(commons::Context::Background(), "http: accept error: %s; retrying in %v",
                       ec.message(), backoff);
      (void)ctx_.first.SleepFor(backoff);
      continue;
    }
    return done(commons::Unexpected(commons::Errorf("accept tcp %s: %s", Addr(), ec.message())));
  }
}

void ServerImpl::Shutdown() {
  if (shutting_down_.exchange(true)) return;
  ctx_.second();
  // Wakes a blocked accept, which then fails.
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : conns_) {
    if (conn.idle && conn.stream) conn.stream->Abort();
  }
  cv_.notify_all();
  Wake();
}

void ServerImpl::Close() {
  Shutdown();
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : conns_) {
    if (conn.stream) conn.stream->Abort();
  }
}

void ServerImpl::Release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.stream = nullptr;
  if (it->second.holds_slot) {
    it->second.holds_slot = false;
    --slots_;
  }
  cv_.notify_all();
  Wake();
}

void ServerImpl::ServeConnection(StreamPtr stream, std::string already_read) {
  if (!stream || shutting_down_.load()) return;
  // A server that never serves a listener has no other place to join finished threads.
  JoinEnded();
  StartConnection(std::move(stream), std::move(already_read), /*accepted=*/false);
}

bool ServerImpl::TakeSlot(uint64_t id) {
  const size_t cap = options_.max_connections;
  std::unique_lock lock(mu_);
  while (!shutting_down_.load() && cap > 0 && slots_ >= cap) {
    DrainLongestIdle();
    // Woken when a connection ends or turns idle, and on shutdown.
    cv_.wait(lock);
  }
  if (shutting_down_.load()) return false;
  conns_[id].holds_slot = true;
  ++slots_;
  return true;
}

bool ServerImpl::WaitForSlot() {
  const size_t cap = options_.max_connections;
  if (cap == 0) return true;
  bool pending = false;  // a connection waits in the listener's queue
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (shutting_down_.load()) return false;
      if (slots_ < cap) return true;
      if (pending) DrainLongestIdle();
    }
    // Woken when a connection ends or turns idle, on shutdown, or by a new connection.
    pollfd fds[2] = {{wake_fd_.load(), POLLIN, 0},
                     {listen_fd_.load(), static_cast<short>(pending ? 0 : POLLIN), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) (void)ctx_.first.SleepFor(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(fds[0].fd, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) pending = true;
    // A failed listener: accept reports it.
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return !shutting_down_.load();
  }
}

void ServerImpl::DrainLongestIdle() {
  if (draining_ && conns_.contains(*draining_)) return;
  draining_.reset();
  auto oldest = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->second.holds_slot && it->second.stream && it->second.idle && it->second.kept_alive &&
        (oldest == conns_.end() || it->second.idle_since < oldest->second.idle_since)) {
      oldest = it;
    }
  }
  if (oldest == conns_.end()) return;
  oldest->second.stream->Abort();
  draining_ = oldest->first;
}

void ServerImpl::Wake() {
  int fd = wake_fd_.load();
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void ServerImpl::StartConnection(StreamPtr stream, std::string already_read, bool accepted) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_id_;
  ConnRecord& record = conns_[id];
  record.stream = stream.get();
  record.holds_slot = accepted;
  if (accepted) ++slots_;
  try {
    // The record is complete before the thread can end and remove it: it takes this lock.
    auto conn = std::make_shared<Connection>(*this, std::move(stream), already_read, id);
    record.thread = std::thread([this, conn, id, accepted] {
      if (accepted || TakeSlot(id)) {
        RunConnection(id, conn);
      } else {
        conn->Close();
        Ended(id);
      }
    });
  } catch (const std::exception& e) {
    if (accepted) --slots_;
    conns_.erase(id);
    logger_->Errorfc(commons::Context::Background(), "http: cannot serve a connection: %s",
                     e.what());
  }
}

void ServerImpl::RunConnection(uint64_t id, const std::shared_ptr<Connection>& conn) {
  if (conn->Run(conn)) Ended(id);
}

bool ServerImpl::Park(uint64_t id, const std::shared_ptr<Connection>& conn, int fd,
                      std::optional<Clock::time_point> until) {
  return poller_.Watch(fd, until, [this, id, conn] {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    // The parked thread is done with the connection but may still be on its way out: the new
    // one joins it, so that finished threads never pile up.
    auto previous = std::make_shared<std::thread>(std::move(it->second.thread));
    try {
      it->second.thread = std::thread([this, id, conn, previous] {
        if (previous->joinable()) previous->join();
        RunConnection(id, conn);
      });
    } catch (const std::exception& e) {
      ended_.push_back(std::move(*previous));
      logger_->Errorfc(commons::Context::Background(), "http: cannot resume a connection: %s",
                       e.what());
      it->second.thread = std::thread();
      conn->Abandon();
      if (it->second.holds_slot) --slots_;
      conns_.erase(it);
      cv_.notify_all();
      Wake();
    }
  });
}

void ServerImpl::SetIdle(uint64_t id, bool idle, bool* keep) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) {
    ConnRecord& record = it->second;
    record.idle = idle;
    if (idle) {
      record.kept_alive = true;
      record.idle_since = Clock::now();
      cv_.notify_all();
      Wake();
    }
  }
  // Shutdown sets its flag before it looks for idle connections under this lock.
  if (keep) *keep = !shutting_down_.load();
}

void ServerImpl::Ended(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it->second.holds_slot) --slots_;
  ended_.push_back(std::move(it->second.thread));
  conns_.erase(it);
  cv_.notify_all();
  Wake();
}

void ServerImpl::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

Connection::Connection(ServerImpl& server, StreamPtr stream, std::string_view already_read,
                       uint64_t id)
    : server_(server),
      conn_(std::move(stream)),
      id_(id),
      buffer_(server.options().max_header_bytes + kReadChunk + already_read.size()),
      remote_ip_(conn_->RemoteIp()),
      remote_port_(conn_->RemotePort()) {
  if (already_read.empty()) return;  // memcpy may not be given the null pointers of empty views
  auto room = buffer_.prepare(already_read.size());
  std::memcpy(room.data(), already_read.data(), already_read.size());
  buffer_.commit(already_read.size());
}

bool Connection::Run(const std::shared_ptr<Connection>& self) {
  while (true) {
    if (!parked_ && buffer_.size() == 0 && !conn_->Buffered() && !server_.ShuttingDown()) {
      // Nothing to read yet: wait on the poller instead of on this thread.
      idle_until_ = After(server_.options().idle_timeout);
      parked_ = true;
      if (server_.Park(id_, self, conn_->PollFd(), idle_until_)) return false;
    }
    if (!WaitForRequest() || !ServeOne()) break;
    bool keep = false;
    server_.SetIdle(id_, true, &keep);
    if (!keep) break;
  }
  Close();
  return true;
}

void Connection::Abandon() {
  if (conn_) conn_->Abort();
}

bool Connection::WaitForRequest() {
  const bool parked = parked_;
  parked_ = false;
  if (buffer_.size() > 0) return true;
  if (parked) {
    // Woken by the poller: bytes (or the end) arrived, or the idle time ran out.
    stream_.Limit(commons::Duration(0), idle_until_);
  } else {
    stream_.Limit(server_.options().idle_timeout, std::nullopt);
  }
  boost::system::error_code ec;
  return stream_.WaitReadable(ec);
}

bool Connection::ServeOne() {
  const ServerOptions& options = server_.options();
  Parser parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(boost::none);

  // The head's clock starts with its first byte, which WaitForRequest saw arrive.
  stream_.Limit(options.idle_timeout, After(options.head_timeout));
  boost::system::error_code ec;
  bhttp::read_header(stream_, buffer_, parser, ec);
  if (ec == asio::error::timed_out && parser.got_some()) {
    server_.logger().Warningfc(commons::Context::Background(),
                               "http: request head from %s:%d not complete in time; closing",
                               remote_ip_, remote_port_);
  }
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      SendRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      SendRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request");
    }
    return false;
  }
  server_.SetIdle(id_, false, nullptr);
  stream_.Limit(options.idle_timeout, std::nullopt);

  auto& message = parser.get();
  Header headers;
  for (const auto& field : message) {
    headers.Add(Text(field.name_string()), Text(field.value()));
  }
  BodyReader body(stream_, buffer_, parser);
  auto request = Request::New(Text(message.method_string()), Text(message.target()),
                              std::move(headers), std::make_unique<BodyRef>(body));
  if (!request) {
    SendRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request: " +
        request.error().message());
    return false;
  }
  Request& r = *request;
  r.SetRemote(remote_ip_, remote_port_);
  r.SetVersion(static_cast<int>(message.version()));
  auto length = parser.content_length();
  r.SetContentLength(length ? static_cast<int64_t>(*length) : (parser.chunked() ? -1 : 0));

  if (auto expect = message[bhttp::field::expect]; !expect.empty()) {
    if (!beast::iequals(expect, "100-continue")) {
      SendRaw("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    // Answered before the handler runs: callers stream large bodies and wait for it.
    if (message.version() >= 11 && !body.Done()) {
      std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!Send(std::span(&cont, 1))) return false;
    }
  }

  auto [ctx, cancel] = commons::WithCancel(server_.context());
  r.SetContext(ctx);
  const size_t drain_limit = options.max_drain_bytes;
  internal::ReplyContext reply;
  reply.head = r.Method() == "HEAD";
  reply.version = r.Version();
  reply.keep_alive = parser.keep_alive();
  reply.must_close = [this, &body, drain_limit] {
    return server_.ShuttingDown() || body.TooMuchLeft(drain_limit);
  };
  internal::ConnWriter writer(*this, std::move(reply));

  bool keep = false;
  try {
    server_.handler()(r, writer);
    keep = writer.Finish();
  } catch (...) {
    commons::Error err = commons::ErrorFromCurrentException();
    server_.logger().Errorfc(commons::Context::Background(),
                             "http: handler of %s %s from %s failed: %+v", r.Method(), r.Target(),
                             r.RemoteAddr(), err);
    keep = writer.Fail();
  }
  cancel();
  return keep && body.Drain(drain_limit) && !server_.ShuttingDown();
}

commons::Status Connection::Send(std::span<const std::string_view> pieces) {
  if (!conn_) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kUnavailable,
                                               "write response: connection taken over"));
  }
  if (auto st = conn_->Write(pieces); !st) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kUnavailable, "write response: %s", st.error().message()));
  }
  return {};
}

void Connection::SendRaw(std::string_view text) { (void)Send(std::span(&text, 1)); }

commons::Result<TakenConnection> Connection::TakeOver() {
  // Forgotten by the server first, so that no shutdown aborts what is now the handler's.
  server_.Release(id_);
  TakenConnection taken;
  auto data = buffer_.data();
  taken.buffered.assign(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(data.size());
  taken.stream = std::move(conn_);
  return taken;
}

void Connection::Close() {
  if (!conn_) return;
  conn_->CloseWrite();
  // Request bytes left unread would turn the close into a reset, which can destroy the reply
  // still on its way; read them for a moment first.
  auto deadline = Clock::now() + kLingerTime;
  char scratch[16 * 1024];
  size_t total = 0;
  while (total < kLingerBytes && conn_->WaitReadable(deadline)) {
    auto n = conn_->Read(scratch);
    if (!n || *n == 0) break;
    total += *n;
  }
  // The stream itself closes with the connection, after the server forgot it.
}

}  // namespace

ServerPtr NewServer(ServerOptions options, Handler handler) {
  return std::make_unique<ServerImpl>(std::move(options), std::move(handler));
}

}  // namespace platform::http
