#include "standins/platform/http_forward.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"
#include "platform/http/beast_stream.h"

namespace standins::platform {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = ::platform::http;
namespace stringutil = commons::stringutil;

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kMaxReplyHead = 1 << 20;
constexpr int kConnectTimeoutMs = 10000;

// A target that broke off inside its reply: the caller's reply must end as cut off.
class CutOff : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lower-case names of the headers that end at this hop: the fixed ones and those that
// Connection names.
std::set<std::string> HopByHop(const commons::http::header::Header& h) {
  std::set<std::string> names = {"connection", "keep-alive", "te", "trailer", "transfer-encoding",
                                 "upgrade"};
  for (const auto& value : h.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string token = stringutil::ToLowerAscii(stringutil::Trim(rest.substr(0, comma), " \t"));
      if (!token.empty()) names.insert(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

bool EndsHere(const std::set<std::string>& hop, const std::string& name) {
  std::string lower = stringutil::ToLowerAscii(name);
  return hop.contains(lower) || lower.starts_with("proxy-");
}

// A connected socket to one of the hosts, or why none took it.
commons::Result<int> Dial(const std::vector<std::string>& hosts, uint16_t port) {
  std::string why = "no address";
  for (const auto& host : hosts) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        rc != 0) {
      why = commons::Sprintf("lookup %s: %s", host, ::gai_strerror(rc));
      continue;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        a->ai_protocol);
      if (fd < 0) {
        why = commons::Sprintf("socket: %s", std::strerror(errno));
        continue;
      }
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          ready = ::poll(&p, 1, kConnectTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        int err = ready == 0 ? ETIMEDOUT : 0;
        socklen_t len = sizeof err;
        if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ::freeaddrinfo(found);
        return fd;
      }
      why = commons::Sprintf("dial %s: %s", JoinHostPort(host, port), std::strerror(errno));
      ::close(fd);
    }
    ::freeaddrinfo(found);
  }
  return commons::Unexpected(commons::Errorf(commons::kinds::kUnavailable, "%s", why));
}

void Refuse(http::ResponseWriter& w, int status, const std::string& text,
            const std::function<void(int)>& decided) {
  decided(status);
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(status);
  (void)w.Write(text + "\n");
}

std::string RequestHead(http::Request& r, const HttpTarget& to) {
  const auto hop = HopByHop(r.Headers());
  std::string head = r.Method() + " " + to.target + " HTTP/1.1\r\nHost: " + to.host_header + "\r\n";
  std::string forwarded_for;
  for (const auto& [name, values] : r.Headers()) {
    if (EndsHere(hop, name) || name == "Host" || name == "Content-Length" || name == "Expect") {
      continue;
    }
    for (const auto& value : values) {
      if (name == "X-Forwarded-For") {
        if (!forwarded_for.empty()) forwarded_for += ", ";
        forwarded_for += value;
        continue;
      }
      head += name + ": " + value + "\r\n";
    }
  }
  if (!r.RemoteIp().empty()) {
    if (!forwarded_for.empty()) forwarded_for += ", ";
    forwarded_for += r.RemoteIp();
  }
  if (!forwarded_for.empty()) head += "X-Forwarded-For: " + forwarded_for + "\r\n";
  if (r.ContentLength() < 0) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.ContentLength() > 0 || !r.HeaderValue("Content-Length").empty()) {
    head += commons::Sprintf("Content-Length: %d\r\n", r.ContentLength());
  }
  // One connection per request.
  head += "Connection: close\r\n\r\n";
  return head;
}

// Sends the request's body; false when the target stopped taking it. A caller's body that breaks
// off is an error.
commons::Result<bool> SendBody(http::Request& r, http::Stream& up) {
  const bool chunked = r.ContentLength() < 0;
  std::array<char, kPiece> buf;
  while (true) {
    auto n = r.Body().Read(buf);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    std::string size_line = commons::Sprintf("%x\r\n", *n);
    std::array<std::string_view, 3> chunk = {size_line, std::string_view(buf.data(), *n), "\r\n"};
    auto pieces = chunked ? std::span<const std::string_view>(chunk)
                          : std::span<const std::string_view>(&chunk[1], 1);
    if (!up.Write(pieces)) return false;
  }
  if (chunked) {
    std::string_view end = "0\r\n\r\n";
    if (!up.Write(std::span(&end, 1))) return false;
  }
  return true;
}

}  // namespace

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return commons::Sprintf("[%s]:%d", host, port);
  return commons::Sprintf("%s:%d", host, port);
}

void ForwardHttp(http::Request& r, http::ResponseWriter& w, const HttpTarget& to,
                 const std::function<void(int)>& decided) {
  auto fd = Dial(to.hosts, to.port);
  if (!fd) {
    Refuse(w, 502, "the target refused the connection: " + fd.error().message(), decided);
    return;
  }
  http::StreamPtr up = http::NewSocketStream(*fd);
  // The router's own end (shutdown) ends a forward that waits on a silent target.
  auto on_done = r.Ctx().OnDone([stream = up.get()] { stream->Abort(); });

  const std::string head = RequestHead(r, to);
  std::string_view head_view = head;
  // A target that stops taking the request may still have answered it: its reply is read anyway.
  if (up->Write(std::span(&head_view, 1))) {
    if (auto body = SendBody(r, *up); !body) {
      up->Abort();
      Refuse(w, 400, "reading the request body failed: " + body.error().message(), decided);
      return;
    }
  }

  http::BeastStream reader(*up);
  beast::flat_buffer buffer(kMaxReplyHead + kPiece);
  // A read takes only the buffer's free room (at least 512 bytes), and the parser keeps emptying
  // it: without room made here a reply body would come 512 bytes per system call.
  buffer.reserve(kPiece);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  boost::system::error_code ec;
  while (true) {
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(kMaxReplyHead));
    parser->body_limit(boost::none);
    if (r.Method() == "HEAD") parser->skip(true);
    bhttp::read_header(reader, buffer, *parser, ec);
    if (ec) {
      Refuse(w, 502,
             commons::Sprintf("the target broke off before its status line: %s",
                              reader.Explain(ec)),
             decided);
      return;
    }
    // Interim replies end at this hop; 101 cannot come, as Upgrade is not passed on.
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200) break;
  }

  auto& reply = parser->get();
  const int status = static_cast<int>(reply.result_int());
  commons::http::header::Header reply_headers;
  for (const auto& field : reply) {
    reply_headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  const auto hop = HopByHop(reply_headers);
  for (const auto& [name, values] : reply_headers) {
    if (EndsHere(hop, name) || name == "Content-Length") continue;
    for (const auto& value : values) w.Headers().Add(name, value);
  }
  if (auto length = parser->content_length()) {
    w.Headers().Set("Content-Length", std::to_string(*length));
  }
  decided(status);
  if (!w.WriteHeader(status) || !w.Flush()) return;

  std::array<char, kPiece> buf;
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = buf.data();
    body.size = buf.size();
    bhttp::read_some(reader, buffer, *parser, ec);
    const size_t n = buf.size() - body.size;
    body.data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (n > 0 && (!w.WriteChunk(std::string_view(buf.data(), n)) || !w.Flush())) {
      // The caller has gone.
      return;
    }
    if (ec) throw CutOff("the target broke off its reply: " + reader.Explain(ec));
  }
}

}  // namespace standins::platform
