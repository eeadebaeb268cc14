#include "standins/depotry/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "standins/common/gzip.h"
#include "standins/depotry/sim_fd_stream.h"
#include "standins/depotry/sim_registry.h"
#include "standins/depotry/sim_routes.h"
#include "standins/depotry/sim_target.h"
#include "standins/depotry/sim_util.h"

namespace standins::depotry {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// A peer that sends or takes nothing for this long is given up.
constexpr int kIoTimeoutSecs = 300;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// Largest JSON body the stand-in parses (parts lists, registrations, control calls).
constexpr size_t kJsonBodyLimit = 16 * 1024 * 1024;

using commons::osutil::ErrnoText;
using commons::osutil::SysError;
using commons::osutil::UniqueFd;

using Parser = http::request_parser<http::buffer_body>;

class Connection {
 public:
  Connection(SimState& state, int fd, uint16_t client_port)
      : state_(state), stream_(fd), client_port_(client_port) {
    // Beast reads no more than the buffer's free room (at least 512 bytes): without room, a
    // large body would arrive in 512-byte reads.
    buffer_.reserve(kReadBuffer);
  }

  ~Connection() {
    if (counted_) state_.ConnectionClosed(connection_id_);
  }

  void Run() {
    while (ServeOne()) {
    }
  }

 private:
  // Serves one request; false when the connection is to be closed.
  bool ServeOne() {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    error_code ec;
    http::read_header(stream_, buffer_, parser, ec);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Reply r = Text(400, "bad request: " + ec.message());
        bool cut = false;
        WriteReply(r, 11, false, -1, &cut);
      }
      return false;
    }
    const auto& req = parser.get();
    std::string method(req.method_string());
    std::string raw_target(req.target());
    auto target = ParseTarget(raw_target);
    Route route = target ? RouteFor(method, target->path) : Route{};
    if (target && route.kind == RouteKind::kControl) return ServeControl(parser, method, route.arg);
    // Registry paths first: a push is a PUT that is no upload.
    if (target) {
      if (auto name = RegistryRouteName(target->path)) {
        return ServeRegistry(parser, method, raw_target, *target, *name);
      }
    }
    return ServeDepotry(parser, method, raw_target, target, route);
  }

  // Marks the connection busy until the guard ends.
  struct Busy {
    Busy(SimState& state, uint64_t id) : s(state), id(id) {}
    ~Busy() { s.RequestFinished(id); }
    SimState& s;
    uint64_t id;
  };

  uint64_t CountRequest() {
    if (!counted_) {
      counted_ = true;
      connection_id_ = state_.ConnectionOpened(stream_.fd());
    }
    state_.RequestStarted(connection_id_);
    return connection_id_;
  }

  uint64_t Journal(const Parser& parser, const std::string& method, const std::string& raw_target,
                   bool absolute_form, std::string_view route_name) {
    JournalEntry entry;
    entry.method = method;
    entry.target = raw_target;
    entry.absolute_form = absolute_form;
    entry.route = std::string(route_name);
    for (const auto& field : parser.get()) {
      entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    entry.client_port = client_port_;
    return state_.BeginRequest(std::move(entry));
  }

  // A docker registry call (sim_registry.h): body kept whole, fault switches as for Depotry's
  // routes (status and body, extra headers, chunked framing).
  bool ServeRegistry(Parser& parser, const std::string& method, const std::string& raw_target,
                     const Target& target, std::string_view route_name) {
    Busy busy(state_, CountRequest());
    const uint64_t seq = Journal(parser, method, raw_target, target.absolute_form, route_name);
    std::optional<FaultHit> fault = state_.TakeFault(method, target.path);
    if (fault && fault->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    BodyResult body = ReadBody(parser, SinkKind::kKeep, -1, std::numeric_limits<uint64_t>::max());
    state_.SetBody(seq, body.length, body.sha256, body.small);
    if (!body.io_ok || !body.complete) {
      state_.SetOutcome(seq, 0, false);
      return false;
    }
    const auto& req = parser.get();
    Reply reply;
    if (fault && fault->status > 0) {
      reply = Text(fault->status, fault->body);
    } else if (body.too_large) {
      reply = Text(413, "body too large");
    } else {
      RegistryRequest call;
      call.method = method;
      call.path = target.path;
      if (size_t q = raw_target.find('?'); q != std::string::npos) {
        call.query = raw_target.substr(q + 1);
      }
      for (const auto& field : req) {
        call.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      call.body = std::move(body.kept);
      const bool accepts_gzip =
          call.headers.Get("Accept-Encoding").find("gzip") != std::string::npos;
      reply = AnswerRegistry(state_, state_.RegistryUrl(), call);
      if (fault && fault->gzip && accepts_gzip && reply.status == 200 && !reply.file) {
        if (auto packed = common::Gzip(reply.body); packed) {
          reply.body = std::move(*packed);
          reply.headers.emplace_back("Content-Encoding", "gzip");
        }
      }
    }
    if (fault) {
      reply.headers.insert(reply.headers.end(), fault->headers.begin(), fault->headers.end());
      reply.chunked = reply.chunked || fault->chunked;
    }
    state_.SetOutcome(seq, reply.status, false);
    bool cut = false;
    bool ok = WriteReply(reply, req.version(), req.keep_alive(), -1, &cut, method == "HEAD");
    return ok && req.keep_alive();
  }

  bool ServeDepotry(Parser& parser, const std::string& method, const std::string& raw_target,
                    const commons::Result<Target>& target, const Route& route) {
    Busy busy(state_, CountRequest());
    const auto& req = parser.get();
    const uint64_t seq = Journal(parser, method, raw_target, target && target->absolute_form,
                                 RouteName(route.kind));

    std::optional<FaultHit> fault;
    if (target) fault = state_.TakeFault(method, target->path);
    if (fault && fault->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    const int64_t drop = fault ? fault->drop_after_bytes : -1;
    const std::string authorization(req[http::field::authorization]);
    const bool token_route =
        route.kind == RouteKind::kTokenPath || route.kind == RouteKind::kTokenFilename;
    // The usage report comes with an access token minted for Depotry, as token requests may.
    const bool caller_route = token_route || route.kind == RouteKind::kUsage;
    std::optional<std::string> caller;

    // Decide what answers before the body is read, so that an upload only reaches the disk when
    // it is going to be stored.
    std::optional<Reply> early;
    if (!target) {
      early = Text(400, target.error().message());
    } else if (fault && drop < 0 && fault->status > 0) {
      early = Text(fault->status, fault->body);
    } else if (caller_route) {
      caller = state_.TokenCaller(authorization, NowSeconds());
      if (!caller) early = Text(401, "unauthorized");
    } else if (route.kind != RouteKind::kAuthorized && !state_.TokenAccepted(authorization)) {
      early = Text(401, "unauthorized");
    } else if (route.kind == RouteKind::kUpload && !IsFilePath(route.arg)) {
      early = Text(400, "bad repository path");
    }

    const bool upload = target && route.kind == RouteKind::kUpload;
    if (upload && drop >= 0) {
      // A cut upload: read that many body bytes, then drop the connection without an answer.
      BodyResult body = ReadBody(parser, SinkKind::kDiscard, -1, static_cast<uint64_t>(drop));
      state_.SetBody(seq, body.length, body.sha256, body.small);
      state_.SetOutcome(seq, 0, true);
      return false;
    }

    UniqueFd temp;
    std::string temp_path;
    SinkKind sink = SinkKind::kDiscard;
    if (!early && upload) {
      std::string tmpl = state_.UploadTemplate().string();
      int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) {
        early = Text(500, commons::Sprintf("create upload file: %s", ErrnoText(errno)));
      } else {
        temp = UniqueFd(fd);
        temp_path = tmpl;
        sink = SinkKind::kFile;
      }
    } else if (!early && (route.kind == RouteKind::kParts || route.kind == RouteKind::kRegister ||
                          token_route)) {
      sink = SinkKind::kKeep;
    }

    BodyResult body = ReadBody(parser, sink, temp.get(), std::numeric_limits<uint64_t>::max());
    state_.SetBody(seq, body.length, body.sha256, body.small);
    if (!body.io_ok || !body.complete) {
      if (!temp_path.empty()) ::unlink(temp_path.c_str());
      state_.SetOutcome(seq, 0, false);
      return false;
    }

    Reply reply;
    if (early) {
      reply = std::move(*early);
    } else if (upload) {
      reply = FinishUpload(state_, route.arg, std::move(temp), temp_path, body);
    } else if (body.too_large) {
      reply = Text(413, "body too large");
    } else if (route.kind == RouteKind::kUsage) {
      reply = Text(200, "");
    } else if (token_route) {
      reply = AnswerToken(state_, route, *caller, body.kept);
    } else {
      reply = AnswerApi(state_, route, authorization, body.kept);
    }
    if (fault) {
      reply.headers.insert(reply.headers.end(), fault->headers.begin(), fault->headers.end());
      reply.chunked = reply.chunked || fault->chunked;
    }

    state_.SetOutcome(seq, reply.status, drop >= 0);
    bool cut = false;
    bool ok = WriteReply(reply, req.version(), req.keep_alive(), drop, &cut, method == "HEAD");
    return ok && !cut && req.keep_alive();
  }

  // Reads the request body (sending "100 Continue" first when the client waits for it), hashing
  // every byte and handing it to the sink. Stops after `limit` bytes.
  BodyResult ReadBody(Parser& parser, SinkKind sink, int file_fd, uint64_t limit) {
    BodyResult r;
    commons::crypto::primitives::Sha256 sha;
    auto finish = [&] {
      r.sha256 = sha.HexSum();
      if (r.length <= SimState::kJournalBodyLimit) {
        r.small = sink == SinkKind::kKeep ? r.kept : std::move(small_);
      }
      small_.clear();
      return r;
    };
    small_.clear();
    if (parser.is_done()) {
      r.complete = true;
      return finish();
    }
    const auto& req = parser.get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!commons::io::SendAll(stream_.fd(), {kContinue, sizeof(kContinue) - 1}, "")) {
        r.io_ok = false;
        return finish();
      }
    }
    if (chunk_.empty()) chunk_.resize(kChunk);
    while (!parser.is_done()) {
      if (r.length >= limit) return finish();
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), limit - r.length));
      parser.get().body().data = chunk_.data();
      parser.get().body().size = want;
      error_code ec;
      http::read(stream_, buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = want - parser.get().body().size;
      if (n > 0) {
        const char* data = chunk_.data();
        sha.Update({data, n});
        r.length += n;
        if (sink != SinkKind::kKeep && small_.size() <= SimState::kJournalBodyLimit) {
          small_.append(data, std::min(n, SimState::kJournalBodyLimit + 1 - small_.size()));
        }
        if (sink == SinkKind::kKeep && !r.too_large) {
          if (r.kept.size() + n > kJsonBodyLimit) {
            r.too_large = true;
            r.kept.clear();
          } else {
            r.kept.append(data, n);
          }
        }
        if (sink == SinkKind::kFile && !r.write_failed) {
          if (auto w = commons::io::WriteAll(file_fd, {data, n}, "upload"); !w) {
            // Keep reading: the client gets a 500 rather than a broken connection.
            r.write_failed = true;
            r.write_error = w.error().message();
          }
        }
      }
      if (ec) {
        r.io_ok = false;
        return finish();
      }
    }
    r.complete = true;
    return finish();
  }

  bool ServeControl(Parser& parser, const std::string& method, const std::string& path) {
    BodyResult body = ReadBody(parser, SinkKind::kKeep, -1, std::numeric_limits<uint64_t>::max());
    if (!body.io_ok || !body.complete) return false;
    Reply reply = body.too_large ? Text(413, "body too large")
                                 : AnswerControl(state_, method, path, body.kept);
    const auto& req = parser.get();
    bool cut = false;
    return WriteReply(reply, req.version(), req.keep_alive(), -1, &cut) && req.keep_alive();
  }

  // Writes the status line, the headers and the body (none for HEAD, whose headers still say
  // how long it is). With drop >= 0 the headers still announce the whole body, but only that
  // many body bytes go out before the connection is cut.
  bool WriteReply(Reply& reply, unsigned version, bool keep_alive, int64_t drop, bool* cut,
                  bool head = false) {
    const bool bodyless = reply.status == 204 || reply.status == 304;
    // A chunked text: its bytes on the wire, framing included.
    if (reply.chunked && !reply.file && !bodyless) {
      std::string framed;
      if (!reply.body.empty()) {
        framed = commons::Sprintf("%x\r\n", reply.body.size()) + reply.body + "\r\n";
      }
      reply.body = framed + "0\r\n\r\n";
    }
    uint64_t length = reply.body.size();
    if (reply.file) {
      length = 0;
      for (const auto& r : reply.ranges) length += r.length;
    }
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::server, "depotry-sim");
    if (!bodyless) {
      res.set(http::field::content_type, reply.content_type);
      if (reply.chunked && !reply.file) {
        res.set(http::field::transfer_encoding, "chunked");
      } else {
        res.content_length(length);
      }
    }
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive && drop < 0);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    http::write_header(stream_, sr, ec);
    if (ec) return false;
    uint64_t budget =
        drop >= 0 ? static_cast<uint64_t>(drop) : std::numeric_limits<uint64_t>::max();
    bool ok = true;
    if (bodyless || head) {
      // nothing to send
    } else if (!reply.file) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(reply.body.size(), budget));
      ok = commons::io::SendAll(stream_.fd(), {reply.body.data(), n}, "").has_value();
    } else {
      for (const auto& r : reply.ranges) {
        if (!ok || budget == 0) break;
        off_t offset = static_cast<off_t>(r.offset);
        uint64_t left = std::min(r.length, budget);
        budget -= left;
        while (left > 0) {
          ssize_t n = ::sendfile(stream_.fd(), reply.file.get(), &offset,
                                 static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {  // an error, or the blob shrank under us
            ok = false;
            break;
          }
          left -= static_cast<uint64_t>(n);
        }
      }
    }
    if (drop >= 0) {
      *cut = true;
      ::shutdown(stream_.fd(), SHUT_WR);
    }
    return ok;
  }

  SimState& state_;
  FdStream stream_;
  beast::flat_buffer buffer_;
  uint16_t client_port_;
  bool counted_ = false;
  uint64_t connection_id_ = 0;
  std::vector<char> chunk_;
  std::string small_;
};

void ServeSocket(SimState& state, int fd, uint16_t client_port) {
  try {
    Connection conn(state, fd, client_port);
    conn.Run();
  } catch (const std::exception& e) {
    LogError(commons::Sprintf("connection from port %d ended: %s", client_port, e.what()));
  } catch (...) {
    LogError(commons::Sprintf("connection from port %d ended by an unknown fault", client_port));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void TuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{};
  tv.tv_sec = kIoTimeoutSecs;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

commons::Status Serve(SimState& state, uint16_t port,
                      const std::function<void(uint16_t)>& on_listening) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return commons::Unexpected(SysError("socket", "", errno));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return commons::Unexpected(
        SysError("bind", commons::Sprintf("127.0.0.1:%d", static_cast<int>(port)), errno));
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return commons::Unexpected(SysError("listen", "", errno));
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return commons::Unexpected(SysError("getsockname", "", errno));
  }
  on_listening(ntohs(addr.sin_port));

  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for a moment: let connections finish, then accept again.
        LogError(SysError("accept", "", err).message());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return commons::Unexpected(SysError("accept", "", err));
    }
    TuneSocket(fd);
    const uint16_t client_port = ntohs(peer.sin_port);
    try {
      std::thread([&state, fd, client_port] { ServeSocket(state, fd, client_port); }).detach();
    } catch (const std::system_error& e) {
      LogError(commons::Sprintf("no thread for a connection: %s", e.what()));
      ::close(fd);
    }
  }
}

}  // namespace standins::depotry
