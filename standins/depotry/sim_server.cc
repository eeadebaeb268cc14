#include "standins/depotry/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/common/json_util.h"
#include "standins/depotry/sim_target.h"
#include "standins/depotry/sim_util.h"

namespace standins::depotry {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using common::Dump;
using common::Json;

// A peer that sends or takes nothing for this long is given up.
constexpr int kIoTimeoutSecs = 300;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// Largest JSON body the stand-in parses (parts lists, registrations, control calls).
constexpr size_t kJsonBodyLimit = 16 * 1024 * 1024;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogError(const std::string& text) { std::fprintf(stderr, "depotry-sim: %s\n", text.c_str()); }

using commons::osutil::ErrnoText;
using commons::osutil::SysError;
using commons::osutil::UniqueFd;

error_code IoError(int err) {
  // SO_RCVTIMEO and SO_SNDTIMEO report an expired wait as EAGAIN.
  if (err == EAGAIN || err == EWOULDBLOCK) return net::error::timed_out;
  return error_code(err, boost::system::system_category());
}

// A blocking socket as Beast's synchronous stream; waits are bounded by the socket's time-outs.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = IoError(errno);
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec = IoError(errno);
      return 0;
    }
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What goes back to the client: a short text, or byte ranges streamed from an open blob file.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  UniqueFd file;
  std::vector<Range> ranges;
  std::vector<std::pair<std::string, std::string>> headers;  // added after the usual ones
  bool chunked = false;  // a text body goes out as one chunk and the last chunk
};

Reply Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply JsonReply(int status, std::string body) {
  Reply r = Text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

// Where the bytes of a request body go besides the hash.
enum class SinkKind { kDiscard, kKeep, kFile };

struct BodyResult {
  bool io_ok = true;       // false: the connection broke (or timed out) mid-body
  bool complete = false;   // the whole body was read
  bool too_large = false;  // kKeep: more than kJsonBodyLimit
  bool write_failed = false;
  std::string write_error;
  uint64_t length = 0;
  std::string sha256;
  std::string kept;                  // kKeep: the body
  std::optional<std::string> small;  // the body when short enough for the journal
};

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
    return ServeDepotry(parser, method, raw_target, target, route);
  }

  bool ServeDepotry(Parser& parser, const std::string& method, const std::string& raw_target,
                    const commons::Result<Target>& target, const Route& route) {
    if (!counted_) {
      counted_ = true;
      connection_id_ = state_.ConnectionOpened(stream_.fd());
    }
    state_.RequestStarted(connection_id_);
    struct Busy {
      SimState& s;
      uint64_t id;
      ~Busy() { s.RequestFinished(id); }
    } busy{state_, connection_id_};

    const auto& req = parser.get();
    JournalEntry entry;
    entry.method = method;
    entry.target = raw_target;
    entry.absolute_form = target && target->absolute_form;
    entry.route = std::string(RouteName(route.kind));
    for (const auto& field : req) {
      entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    entry.client_port = client_port_;
    const uint64_t seq = state_.BeginRequest(std::move(entry));

    std::optional<FaultHit> fault;
    if (target) fault = state_.TakeFault(method, target->path);
    if (fault && fault->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    const int64_t drop = fault ? fault->drop_after_bytes : -1;
    const std::string authorization(req[http::field::authorization]);
    const bool token_route =
        route.kind == RouteKind::kTokenPath || route.kind == RouteKind::kTokenFilename;
    std::optional<std::string> caller;

    // Decide what answers before the body is read, so that an upload only reaches the disk when
    // it is going to be stored.
    std::optional<Reply> early;
    if (!target) {
      early = Text(400, target.error().message());
    } else if (fault && drop < 0 && fault->status > 0) {
      early = Text(fault->status, fault->body);
    } else if (token_route) {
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
      reply = FinishUpload(route.arg, std::move(temp), temp_path, body);
    } else if (body.too_large) {
      reply = Text(413, "body too large");
    } else if (token_route) {
      reply = AnswerToken(route, *caller, body.kept);
    } else {
      reply = Answer(route, authorization, body.kept);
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

  Reply FinishUpload(const std::string& repo_path, UniqueFd temp, const std::string& temp_path,
                     const BodyResult& body) {
    auto fail = [&](const std::string& what) {
      ::unlink(temp_path.c_str());
      LogError(what);
      return Text(500, what);
    };
    if (body.write_failed) return fail(body.write_error);
    if (::fchmod(temp.get(), 0644) != 0) return fail("chmod upload: " + ErrnoText(errno));
    temp.reset();
    const std::string blob = state_.BlobPath(body.sha256).string();
    if (::rename(temp_path.c_str(), blob.c_str()) != 0) {
      return fail("rename upload: " + ErrnoText(errno));
    }
    if (auto st = state_.Record(repo_path, body.sha256); !st) {
      LogError(st.error().message());
      return Text(500, st.error().message());
    }
    Json j;
    j["path"] = "/" + repo_path;
    j["size"] = std::to_string(body.length);
    j["checksums"] = Json{{"sha256", body.sha256}};
    return JsonReply(201, Dump(j));
  }

  // Blob name from a route argument: 64 hex digits in either case, kept in lower case.
  static std::optional<std::string> BlobName(std::string_view arg) {
    std::string s = commons::stringutil::ToLowerAscii(arg);
    if (!IsSha256Hex(s)) return std::nullopt;
    return s;
  }

  // Opens a blob by its checksum; the reply is set when it cannot be served.
  std::optional<Reply> OpenBlob(std::string_view arg, UniqueFd* file, uint64_t* size) {
    auto name = BlobName(arg);
    if (!name) return Text(400, "bad checksum");
    UniqueFd fd(::open(state_.BlobPath(*name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return Text(404, "not found");
      return Text(500, commons::Sprintf("open blob: %s", ErrnoText(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return Text(500, commons::Sprintf("stat blob: %s", ErrnoText(errno)));
    }
    *size = static_cast<uint64_t>(st.st_size);
    *file = std::move(fd);
    return std::nullopt;
  }

  Reply Answer(const Route& route, const std::string& authorization, const std::string& body) {
    switch (route.kind) {
      case RouteKind::kServiceId:
        return Text(200, state_.ServiceId());
      case RouteKind::kRegister:
        return JsonReply(200, state_.RegisterReply());
      case RouteKind::kAuthorized: {
        if (auto refusal = state_.RefusalFor(authorization)) {
          return Text(refusal->status, refusal->body);
        }
        if (authorization.empty()) return Text(401, "authentication required");
        return Text(200, "");
      }
      case RouteKind::kStorage: {
        if (!IsFilePath(route.arg)) return Text(400, "bad repository path");
        auto sha = state_.Lookup(route.arg);
        if (!sha) return Text(404, "not found");
        struct stat st {};
        if (::stat(state_.BlobPath(*sha).c_str(), &st) != 0) return Text(404, "not found");
        Json j;
        j["size"] = std::to_string(st.st_size);
        j["checksums"] = Json{{"sha256", *sha}};
        return JsonReply(200, Dump(j));
      }
      case RouteKind::kFile: {
        Reply r;
        uint64_t size = 0;
        if (auto refused = OpenBlob(route.arg, &r.file, &size)) return std::move(*refused);
        r.content_type = "application/octet-stream";
        r.ranges.push_back({0, size});
        return r;
      }
      case RouteKind::kParts: {
        Reply r;
        uint64_t size = 0;
        if (auto refused = OpenBlob(route.arg, &r.file, &size)) return std::move(*refused);
        std::string error;
        if (!ParseRanges(body, size, &r.ranges, &error)) return Text(400, error);
        r.content_type = "application/octet-stream";
        return r;
      }
      default:
        return Text(404, "not found");
    }
  }

  // Mints a download token for the caller: for a well-formed path (one in the index when the
  // sim is strict), or for the indexed file of a repository with that last element.
  Reply AnswerToken(const Route& route, const std::string& caller, const std::string& body) {
    std::string path;
    int64_t expires_in = 0;
    if (route.kind == RouteKind::kTokenPath) {
      auto request = ParsePathTokenRequest(body);
      if (!request) return Text(400, request.error().message());
      path = request->path;
      expires_in = request->expires_in;
      if (state_.StrictTokenPaths() && !state_.Lookup(path.starts_with('/') ? path.substr(1) : path)) {
        return Text(404, "not found");
      }
    } else {
      auto request = ParseFilenameTokenRequest(body);
      if (!request) return Text(400, request.error().message());
      auto found = state_.FindFile(request->repo_key, request->filename);
      if (!found) return Text(404, "not found");
      path = *found;
      expires_in = request->expires_in;
    }
    auto token = state_.tokens().Mint(caller, path, expires_in, NowSeconds());
    if (!token) return Text(500, token.error().message());
    return JsonReply(200, Dump(Json{{"token", *token}, {"path", path}}));
  }

  // {"parts":[{"start":n,"end":n},...]}: end exclusive; a range past the end of the blob gives
  // the bytes that exist; a negative bound, a missing one or end before start is refused.
  static bool ParseRanges(const std::string& body, uint64_t size, std::vector<Range>* out,
                          std::string* error) {
    Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      *error = "body is not a JSON object";
      return false;
    }
    auto parts = j.find("parts");
    if (parts == j.end() || !parts->is_array()) {
      *error = "parts must be a list";
      return false;
    }
    for (const auto& p : *parts) {
      if (!p.is_object()) {
        *error = "a part must be an object";
        return false;
      }
      uint64_t bounds[2];
      const char* keys[2] = {"start", "end"};
      for (int i = 0; i < 2; ++i) {
        auto v = p.find(keys[i]);
        if (v == p.end() || !v->is_number_integer()) {
          *error = commons::Sprintf("part %s must be an integer", keys[i]);
          return false;
        }
        if (!v->is_number_unsigned() && v->get<int64_t>() < 0) {
          *error = commons::Sprintf("part %s is negative", keys[i]);
          return false;
        }
        bounds[i] = v->get<uint64_t>();
      }
      if (bounds[1] < bounds[0]) {
        *error = "part ends before it starts";
        return false;
      }
      uint64_t start = std::min(bounds[0], size);
      uint64_t end = std::min(bounds[1], size);
      out->push_back({start, end - start});
    }
    return true;
  }

  bool ServeControl(Parser& parser, const std::string& method, const std::string& path) {
    BodyResult body = ReadBody(parser, SinkKind::kKeep, -1, std::numeric_limits<uint64_t>::max());
    if (!body.io_ok || !body.complete) return false;
    Reply reply;
    if (body.too_large) {
      reply = Text(413, "body too large");
    } else if (method == "GET" && path == "/_sim/ping") {
      reply = Text(200, "pong");
    } else if (method == "GET" && path == "/_sim/journal") {
      reply = JsonReply(200, state_.JournalJson());
    } else if (method == "GET" && path == "/_sim/counters") {
      reply = JsonReply(200, state_.CountersJson());
    } else if (method == "GET" && path == "/_sim/faults") {
      reply = JsonReply(200, state_.FaultsJson());
    } else if (method == "POST" && path == "/_sim/faults") {
      auto id = state_.AddFault(body.kept);
      reply = id ? JsonReply(200, Dump(Json{{"id", *id}})) : Text(400, id.error().message());
    } else if (method == "GET" && path == "/_sim/config") {
      reply = JsonReply(200, state_.ConfigJson());
    } else if (method == "POST" && path == "/_sim/config") {
      auto st = state_.ApplyConfig(body.kept);
      reply = st ? JsonReply(200, state_.ConfigJson()) : Text(400, st.error().message());
    } else if (method == "POST" && path == "/_sim/reset") {
      state_.Reset();
      reply = Text(200, "");
    } else if (method == "GET" && path == "/_sim/index") {
      reply = JsonReply(200, state_.IndexJson());
    } else {
      reply = Text(404, "not found");
    }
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
