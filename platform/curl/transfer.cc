#include "platform/curl/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "commons/http/header/header.h"
#include "commons/utils/stringutil/stringutil.h"

namespace platform::curl {
namespace {

using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
namespace kinds = commons::kinds;

// Probes start after this idle time and repeat at this interval, so a silently dead peer ends a
// transfer that has no other time-out.
constexpr long kKeepAliveSecs = 15;
// The size of libcurl's receive buffer, so of one write callback.
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr long kUploadBufferSize = 128 * 1024;
// Body bytes held for the reader before the transfer is paused.
constexpr size_t kBodyBufferCap = 256 * 1024;
// The longest wait on the network between two looks at the context and the stall clock.
constexpr int kPollMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using commons::http::header::IsToken;
using commons::stringutil::ToLowerAscii;

bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Owns a CURLU handle.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  Result<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(h, part, &out, flags);
    if (rc != CURLUE_OK)
      return Unexpected(Errorf(kinds::kInvalidArgument, "%s", curl_url_strerror(rc)));
    std::string s(out);
    curl_free(out);
    return s;
  }
};

constexpr int kMaxRedirects = 10;

// Headers that only the first origin may see.
constexpr std::array<const char*, 5> kSensitiveHeaders = {
    "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers the transport writes itself.
bool IsTransportHeader(const std::string& name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
         name == "Connection";
}

// Multi handles, each holding at most one idle connection in its cache, by origin key. A multi
// handle is used by one transfer at a time, so libcurl's caches are never shared between
// threads (its shared connection cache is not safe for that).
class MultiPool final : public ConnectionPool {
 public:
  explicit MultiPool(size_t max_idle) : max_idle_(std::max<size_t>(1, max_idle)) {}
  ~MultiPool() override {
    for (auto& [key, handles] : idle_) {
      for (CURLM* m : handles) curl_multi_cleanup(m);
    }
  }
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;

  size_t Idle() const override {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, handles] : idle_) n += handles.size();
    return n;
  }

  // A handle with an idle connection to the origin, or null.
  CURLM* Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    CURLM* m = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    return m;
  }

  void Put(const std::string& key, CURLM* multi) {
    {
      std::lock_guard lock(mu_);
      auto& handles = idle_[key];
      if (handles.size() < max_idle_) {
        handles.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);  // closes its connection
  }

 private:
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<CURLM*>> idle_;
};

// The exchange's state, shared with libcurl's callbacks; it is also the reply body.
class CurlTransfer : public ResponseBody {
 public:
  CurlTransfer(std::shared_ptr<void> hold, Exchange exchange, const TransportSettings& settings)
      : hold_(std::move(hold)),
        method_(std::move(exchange.method)),
        url_(std::move(exchange.url)),
        upload_(std::move(exchange.body)),
        upload_length_(exchange.content_length),
        ctx_(std::move(exchange.ctx)),
        kind_(exchange.kind),
        deadline_(exchange.deadline),
        stall_period_(settings.stall_period),
        connect_timeout_(settings.connect_timeout),
        tls_handshake_timeout_(settings.tls_handshake_timeout),
        head_timeout_(settings.head_timeout),
        pool_(std::dynamic_pointer_cast<MultiPool>(settings.connection_pool)) {
    errbuf_[0] = 0;
    if (upload_length_ && *upload_length_ < 0) upload_length_.reset();  // unknown: chunked
  }
  ~CurlTransfer() override { Close(); }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  Status Start(const TransportSettings& settings, const commons::http::header::Header& headers);
  Status WaitHead();
  int status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  commons::http::header::Header TakeHeaders();

  Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);

  size_t Unread() const { return end_ - begin_; }
  void HeaderLine(std::string_view line);
  size_t Store(const char* data, size_t len);
  // Runs libcurl until ready() holds or the transfer has ended.
  template <class Ready>
  Status Pump(Ready ready);
  void CollectDone();
  // Bytes moved either way so far: request and reply heads and bodies.
  int64_t Moved() const;
  // Whether a silent server fails the exchange now: always, except for the body of a reply
  // that may stay silent while the server works (its wait ends only with the context, and TCP
  // keep-alive ends it when the peer is dead).
  bool StallWatched() const { return !(kind_ == CallKind::kSilentReply && head_done_); }
  // The limit that libcurl has no setting for (the reply head); an error once it is exceeded.
  std::optional<Error> HeadOverdue(commons::Clock::time_point now);
  Error TransferError() const;
  Error Fail(std::string_view what) const;

  std::shared_ptr<void> hold_;
  std::string method_;
  std::string url_;
  commons::io::ReaderPtr upload_;
  std::optional<int64_t> upload_length_;
  commons::Context ctx_;
  CallKind kind_;
  std::optional<commons::Clock::time_point> deadline_;
  std::chrono::seconds stall_period_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds tls_handshake_timeout_;
  std::chrono::milliseconds head_timeout_;
  // Where the multi handle (and its connection) goes after a clean end; null: nowhere.
  std::shared_ptr<MultiPool> pool_;
  std::string pool_key_;
  std::optional<commons::Clock::time_point> request_sent_;
  bool upload_done_ = false;
  // Wakes a wait on the network when the context ends; dropped before the multi handle goes.
  commons::DoneRegistration wake_;
  int64_t uploaded_ = 0;
  std::optional<Error> upload_error_;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  bool closed_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  // The reply head.
  int status_ = 0;
  std::string status_text_;
  bool head_done_ = false;
  std::vector<std::pair<std::string, std::string>> head_;

  // Body bytes not read yet: buf_[begin_, end_).
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool paused_ = false;
  // The reader's buffer while Read waits with nothing held: bytes arriving then go straight into
  // it (the first direct_filled_ of it) rather than through buf_.
  std::span<char> direct_;
  size_t direct_filled_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failure_;
};

template <class T>
void SetOpt(CURL* easy, CURLoption option, T value, CURLcode* rc) {
  if (*rc != CURLE_OK) return;
  *rc = curl_easy_setopt(easy, option, value);
}

Status CurlTransfer::Start(const TransportSettings& settings,
                           const commons::http::header::Header& headers) {
  GlobalInit();
  easy_ = curl_easy_init();
  if (pool_) {
    if (auto origin = ParseOrigin(url_)) {
      pool_key_ = origin->Key();
      multi_ = pool_->Take(pool_key_);
    } else {
      pool_.reset();  // libcurl refuses the URL below
    }
  }
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    // One transfer at a time runs on a multi handle: one connection is all it can reuse.
    if (multi_ != nullptr && pool_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
  }
  if (easy_ == nullptr || multi_ == nullptr) return Unexpected(Fail("cannot create a transfer"));
  if (!IsToken(method_)) return Unexpected(Fail(commons::Sprintf("invalid method %q", method_)));

  bool has_expect = false;
  bool has_accept = false;
  for (const auto& [name, values] : headers) {
    if (!IsToken(name))
      return Unexpected(Fail(commons::Sprintf("invalid header field name %q", name)));
    if (IsTransportHeader(name)) continue;
    has_expect |= name == "Expect";
    has_accept |= name == "Accept";
    for (const auto& value : values) {
      if (!IsValidHeaderValue(value)) {
        return Unexpected(Fail(commons::Sprintf("invalid header field value for %q", name)));
      }
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(header_list_, line.c_str());
      if (next == nullptr) return Unexpected(Fail("out of memory"));
      header_list_ = next;
    }
  }
  // Without a pool connections are never reused, and the server is told so.
  std::vector<std::string> own;
  if (!pool_) own.push_back("Connection: close");
  if (!has_expect) own.push_back("Expect:");  // no 100-continue round trip
  if (!has_accept) own.push_back("Accept:");  // libcurl would add "*/*"
  for (const auto& line : own) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return Unexpected(Fail("out of memory"));
    header_list_ = next;
  }

  CURLcode rc = CURLE_OK;
  SetOpt(easy_, CURLOPT_URL, url_.c_str(), &rc);
  SetOpt(easy_, CURLOPT_PROTOCOLS_STR, "http,https", &rc);
  SetOpt(easy_, CURLOPT_PATH_AS_IS, 1L, &rc);
  SetOpt(easy_, CURLOPT_NOSIGNAL, 1L, &rc);
  SetOpt(easy_, CURLOPT_ERRORBUFFER, errbuf_, &rc);
  SetOpt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), &rc);
  // libcurl counts a TLS handshake within its connect phase, so an https exchange with a
  // handshake limit of its own gets both.
  auto connect_limit = connect_timeout_;
  if (ToLowerAscii(std::string_view(url_).substr(0, 8)) == "https://") {
    connect_limit += tls_handshake_timeout_;
  }
  SetOpt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()), &rc);
  if (deadline_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - commons::Clock::now());
    // 0 would mean no limit to libcurl.
    SetOpt(easy_, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())), &rc);
  }
  if (!pool_) {
    SetOpt(easy_, CURLOPT_FORBID_REUSE, 1L, &rc);
    SetOpt(easy_, CURLOPT_FRESH_CONNECT, 1L, &rc);
  }
  SetOpt(easy_, CURLOPT_TCP_KEEPALIVE, 1L, &rc);
  SetOpt(easy_, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs, &rc);
  SetOpt(easy_, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs, &rc);
  SetOpt(easy_, CURLOPT_FOLLOWLOCATION, 0L, &rc);
  SetOpt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize, &rc);
  SetOpt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize, &rc);
  SetOpt(easy_, CURLOPT_HTTPHEADER, header_list_, &rc);
  SetOpt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader, &rc);
  SetOpt(easy_, CURLOPT_HEADERDATA, this, &rc);
  SetOpt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite, &rc);
  SetOpt(easy_, CURLOPT_WRITEDATA, this, &rc);
  SetOpt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::OnRead, &rc);
  SetOpt(easy_, CURLOPT_READDATA, this, &rc);
  SetOpt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, &rc);
  SetOpt(easy_, CURLOPT_SSL_VERIFYPEER, settings.verify_certificate ? 1L : 0L, &rc);
  SetOpt(easy_, CURLOPT_SSL_VERIFYHOST, settings.verify_certificate ? 2L : 0L, &rc);
  // An explicit proxy, or the empty text: either way the environment's proxy variables (and
  // no_proxy) play no part.
  SetOpt(easy_, CURLOPT_PROXY, settings.proxy_url.c_str(), &rc);
  SetOpt(easy_, CURLOPT_NOPROXY, "", &rc);
  if (!settings.proxy_url.empty()) {
    SetOpt(easy_, CURLOPT_HTTPPROXYTUNNEL, 0L, &rc);
    if (!settings.proxy_username.empty()) {
      SetOpt(easy_, CURLOPT_PROXYUSERNAME, settings.proxy_username.c_str(), &rc);
      SetOpt(easy_, CURLOPT_PROXYPASSWORD, settings.proxy_password.c_str(), &rc);
      SetOpt(easy_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC), &rc);
    }
  }

  // The method: a body (or a method that always states its length) goes out as an upload with
  // the method's name; HEAD asks for no body.
  bool length_method = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  if (upload_ != nullptr || length_method) {
    curl_off_t size = -1;  // unknown: chunked
    if (upload_ == nullptr) {
      size = 0;
    } else if (upload_length_) {
      size = static_cast<curl_off_t>(*upload_length_);
    }
    SetOpt(easy_, CURLOPT_UPLOAD, 1L, &rc);
    SetOpt(easy_, CURLOPT_INFILESIZE_LARGE, size, &rc);
    SetOpt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str(), &rc);
  } else if (method_ == "HEAD") {
    SetOpt(easy_, CURLOPT_NOBODY, 1L, &rc);
  } else {
    SetOpt(easy_, CURLOPT_HTTPGET, 1L, &rc);
    if (method_ != "GET") SetOpt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str(), &rc);
  }
  if (rc != CURLE_OK) {
    return Unexpected(
        Fail(commons::Sprintf("cannot set up the transfer: %s", curl_easy_strerror(rc))));
  }
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return Unexpected(Fail(curl_multi_strerror(mc)));
  }
  added_ = true;
  // Runs at once when the context has ended already; the first Pump then stops.
  wake_ = ctx_.OnDone([multi = multi_] { curl_multi_wakeup(multi); });
  return {};
}

Status CurlTransfer::WaitHead() {
  if (auto st = Pump([this] { return head_done_; }); !st) return st;
  if (head_done_) return {};
  if (result_ != CURLE_OK || upload_error_) return Unexpected(TransferError());
  return Unexpected(Fail("the server closed the connection without a reply"));
}

commons::http::header::Header CurlTransfer::TakeHeaders() {
  commons::http::header::Header out;
  for (auto& [name, value] : head_) out.Add(name, std::move(value));
  head_.clear();
  return out;
}

Result<size_t> CurlTransfer::Read(std::span<char> buf) {
  if (closed_) return Unexpected(Errorf(kinds::kFailedPrecondition, "read on a closed reply body"));
  if (buf.empty()) return 0;
  if (Unread() == 0) {
    direct_ = buf;
    direct_filled_ = 0;
    // Whatever way this ends, nothing may be written into the caller's buffer after it.
    struct Detach {
      CurlTransfer* self;
      ~Detach() { self->direct_ = {}; }
    } detach{this};
    if (paused_ && !done_) {
      paused_ = false;
      // Hands over the chunk libcurl held back (through OnWrite) and lets the transfer go on.
      if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
        result_ = rc;
        done_ = true;
      }
    }
    auto ready = [this] { return direct_filled_ > 0 || Unread() > 0; };
    if (auto st = Pump(ready); !st) return Unexpected(st.error());
    if (direct_filled_ > 0) return direct_filled_;
    if (Unread() == 0) {
      if (result_ != CURLE_OK || upload_error_) return Unexpected(TransferError());
      return 0;
    }
  }
  size_t n = std::min(buf.size(), Unread());
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return n;
}

void CurlTransfer::Close() {
  if (closed_) return;
  closed_ = true;
  wake_ = commons::DoneRegistration();
  // Only a transfer that ended cleanly leaves its connection fit for another request.
  const bool reusable =
      pool_ && added_ && done_ && result_ == CURLE_OK && !failure_ && !upload_error_ && head_done_;
  // Removing an unfinished transfer closes its connection; nothing keeps running. A finished
  // one leaves its connection in the multi handle's cache.
  if (added_) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) {
    if (reusable) {
      pool_->Put(pool_key_, multi_);
    } else {
      curl_multi_cleanup(multi_);
    }
  }
  pool_.reset();
  curl_slist_free_all(header_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
  added_ = false;
  upload_.reset();
  std::vector<char>().swap(buf_);
  begin_ = end_ = 0;
  hold_.reset();
}

template <class Ready>
Status CurlTransfer::Pump(Ready ready) {
  // Only time spent waiting here counts towards a stall: a reader busy elsewhere does not make
  // the server slow.
  auto last_moved = commons::Clock::now();
  int64_t moved = Moved();
  while (!ready() && !done_) {
    if (auto err = ctx_.Err()) {
      done_ = true;
      failure_ = Errorf(err->kind(), "%s %q: %w", OperationName(method_), url_, *err);
      return Unexpected(*failure_);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      done_ = true;
      failure_ = Fail(curl_multi_strerror(mc));
      return Unexpected(*failure_);
    }
    CollectDone();
    if (ready() || done_) break;
    auto now = commons::Clock::now();
    if (int64_t m = Moved(); m != moved) {
      moved = m;
      last_moved = now;
    } else if (StallWatched() && now - last_moved >= stall_period_) {
      done_ = true;
      failure_ = Errorf(kStalled, "%s %q: no byte moved for %d s", OperationName(method_), url_,
                        stall_period_.count());
      return Unexpected(*failure_);
    }
    if (auto overdue = HeadOverdue(now)) {
      done_ = true;
      failure_ = std::move(overdue);
      return Unexpected(*failure_);
    }
    mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) {
      done_ = true;
      failure_ = Fail(curl_multi_strerror(mc));
      return Unexpected(*failure_);
    }
  }
  if (failure_) return Unexpected(*failure_);
  return {};
}

void CurlTransfer::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

std::optional<Error> CurlTransfer::HeadOverdue(commons::Clock::time_point now) {
  if (head_timeout_.count() > 0 && !head_done_) {
    if (!request_sent_) {
      long head_out = 0;
      curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &head_out);
      if (head_out > 0 && (upload_ == nullptr || upload_done_)) request_sent_ = now;
    }
    if (request_sent_ && now - *request_sent_ >= head_timeout_) {
      return Errorf(kinds::kDeadlineExceeded, "%s %q: timeout awaiting response headers",
                    OperationName(method_), url_);
    }
  }
  return std::nullopt;
}

int64_t CurlTransfer::Moved() const {
  curl_off_t down = 0;
  curl_off_t up = 0;
  long head_in = 0;
  long head_out = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &head_in);
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &head_out);
  return static_cast<int64_t>(down) + static_cast<int64_t>(up) + head_in + head_out;
}

Error CurlTransfer::Fail(std::string_view what) const {
  return Errorf(kinds::kUnavailable, "%s %q: %s", OperationName(method_), url_, what);
}

Error CurlTransfer::TransferError() const {
  if (upload_error_) {
    return Errorf(kinds::kUnavailable, "%s %q: %w", OperationName(method_), url_, *upload_error_);
  }
  std::string text = errbuf_[0] != 0 ? std::string(errbuf_) : curl_easy_strerror(result_);
  const commons::ErrorKind& kind =
      result_ == CURLE_OPERATION_TIMEDOUT ? kinds::kDeadlineExceeded : kinds::kUnavailable;
  return Errorf(kind, "%s %q: %s", OperationName(method_), url_, text);
}

void CurlTransfer::HeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply head (after an interim 1xx reply): start over.
    status_ = 0;
    status_text_.clear();
    head_.clear();
    head_done_ = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      status_text_ = TrimSpace(line.substr(sp + 1));
      std::string_view code = line.substr(sp + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit)) {
        status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return;
  }
  if (head_done_) return;  // trailers
  if (line.empty()) {
    head_done_ = status_ >= 200 || (status_ > 0 && status_ < 100);
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!head_.empty()) {
      head_.back().second += ' ';
      head_.back().second += TrimSpace(line);
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head_.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                     std::string(TrimSpace(line.substr(colon + 1))));
}

size_t CurlTransfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  try {
    static_cast<CurlTransfer*>(self)->HeaderLine(std::string_view(data, size * n));
    return size * n;
  } catch (...) {
    return 0;  // fails the transfer
  }
}

size_t CurlTransfer::Store(const char* data, size_t len) {
  const size_t whole = len;
  if (Unread() == 0 && direct_filled_ < direct_.size()) {
    const size_t n = std::min(len, direct_.size() - direct_filled_);
    std::memcpy(direct_.data() + direct_filled_, data, n);
    direct_filled_ += n;
    data += n;
    len -= n;
    if (len == 0) return whole;
  }
  if (Unread() > 0 && Unread() + len > kBodyBufferCap) {
    // Full: libcurl keeps this chunk and stops reading from the socket until Read resumes it.
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (end_ + len > buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, Unread());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ + len > buf_.size()) buf_.resize(std::max(end_ + len, kBodyBufferCap));
  }
  std::memcpy(buf_.data() + end_, data, len);
  end_ += len;
  return whole;
}

size_t CurlTransfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  try {
    return static_cast<CurlTransfer*>(self)->Store(data, size * n);
  } catch (...) {
    return 0;
  }
}

size_t CurlTransfer::OnRead(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  if (self->upload_ == nullptr) return 0;
  size_t want = size * n;
  if (self->upload_length_) {
    // Never more than the stated length: the rest of the stream is not part of this request.
    int64_t left = *self->upload_length_ - self->uploaded_;
    if (left <= 0) {
      self->upload_done_ = true;
      return 0;
    }
    want = std::min<size_t>(want, static_cast<size_t>(left));
  }
  try {
    auto r = self->upload_->Read(std::span<char>(data, want));
    if (!r) {
      self->upload_error_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    self->uploaded_ += static_cast<int64_t>(*r);
    if (*r == 0 || (self->upload_length_ && self->uploaded_ >= *self->upload_length_)) {
      self->upload_done_ = true;
    }
    return *r;
  } catch (...) {
    self->upload_error_ = commons::ErrorFromCurrentException();
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace

std::shared_ptr<ConnectionPool> NewConnectionPool(size_t max_idle_per_origin) {
  return std::make_shared<MultiPool>(max_idle_per_origin);
}

std::string Origin::Key() const { return scheme + "://" + host + ":" + std::to_string(port); }

Result<Origin> ParseOrigin(const std::string& url) {
  GlobalInit();
  UrlHandle u;
  if (u.h == nullptr) return Unexpected(Errorf(kinds::kResourceExhausted, "out of memory"));
  CURLUcode rc =
      curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "parse %q: %s", url, curl_url_strerror(rc)));
  }
  auto scheme = u.Get(CURLUPART_SCHEME);
  if (!scheme)
    return Unexpected(Errorf(kinds::kInvalidArgument, "parse %q: %w", url, scheme.error()));
  Origin o;
  o.scheme = ToLowerAscii(*scheme);
  if (o.scheme != "http" && o.scheme != "https") {
    return Unexpected(Errorf(kinds::kInvalidArgument, "unsupported protocol scheme %q", *scheme));
  }
  auto host = u.Get(CURLUPART_HOST);
  if (!host || host->empty())
    return Unexpected(Errorf(kinds::kInvalidArgument, "parse %q: no host", url));
  o.host = ToLowerAscii(*host);
  auto port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return Unexpected(Errorf(kinds::kInvalidArgument, "parse %q: %w", url, port.error()));
  o.port = std::atoi(port->c_str());
  return o;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  GlobalInit();
  UrlHandle u;
  if (u.h == nullptr) return Unexpected(Errorf(kinds::kResourceExhausted, "out of memory"));
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS);
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "failed to parse Location header %q: %s", ref,
                             curl_url_strerror(rc)));
  }
  return u.Get(CURLUPART_URL);
}

commons::Status ApplyProxy(const ProxySettings& proxy, TransportSettings* settings) {
  GlobalInit();
  UrlHandle u;
  if (u.h == nullptr) return Unexpected(Errorf(kinds::kResourceExhausted, "out of memory"));
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, proxy.url.c_str(), CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "invalid proxy URL: %s", curl_url_strerror(rc)));
  }
  std::string user = proxy.username;
  std::string password = proxy.password;
  if (user.empty() && password.empty()) {
    user = u.Get(CURLUPART_USER, CURLU_URLDECODE).value_or("");
    password = u.Get(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  auto url = u.Get(CURLUPART_URL);
  if (!url)
    return Unexpected(Errorf(kinds::kInvalidArgument, "invalid proxy URL: %w", url.error()));
  settings->proxy_url = *url;
  settings->proxy_username = user;
  settings->proxy_password = password;
  return {};
}

std::string OperationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method.front());
  out += ToLowerAscii(method.substr(1));
  return out;
}

Result<Response> Send(const TransportSettings& settings, std::shared_ptr<void> hold,
                      Exchange exchange) {
  commons::http::header::Header headers = std::move(exchange.headers);
  auto transfer = std::make_unique<CurlTransfer>(std::move(hold), std::move(exchange), settings);
  if (auto st = transfer->Start(settings, headers); !st) return Unexpected(st.error());
  if (auto st = transfer->WaitHead(); !st) return Unexpected(st.error());
  Response reply;
  reply.status = transfer->status();
  reply.status_text = transfer->status_text();
  reply.headers = transfer->TakeHeaders();
  reply.body = std::move(transfer);
  return reply;
}

Result<Response> SendFollowingRedirects(const TransportSettings& settings, Exchange exchange,
                                        const HoldFunc& hold) {
  std::string method = exchange.method.empty() ? "GET" : std::move(exchange.method);
  std::string url = std::move(exchange.url);
  commons::http::header::Header headers = std::move(exchange.headers);
  commons::io::ReaderPtr body = std::move(exchange.body);
  std::optional<int64_t> length = exchange.content_length;

  auto first = ParseOrigin(url);
  if (!first) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "%s %q: %w", OperationName(method), url, first.error()));
  }
  std::string first_key = first->Key();
  bool caller_referer = !headers.Get("Referer").empty();

  for (int redirects = 0;; ++redirects) {
    auto origin = ParseOrigin(url);
    if (!origin) {
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "%s %q: %w", OperationName(method), url, origin.error()));
    }
    // How much the request sends: 0 without a body, -1 when unknown. Only a request that sent
    // nothing may follow a 307 or 308.
    int64_t outgoing = body == nullptr ? 0 : length.value_or(-1);
    std::shared_ptr<void> held;
    if (hold) {
      auto taken = hold(*origin);
      if (!taken) {
        return Unexpected(
            Errorf(taken.error().kind(), "%s %q: %w", OperationName(method), url, taken.error()));
      }
      held = std::move(*taken);
    }
    auto reply = Send(settings, std::move(held),
                      Exchange{method, url, headers, std::move(body), length, exchange.ctx,
                               exchange.kind, exchange.deadline});
    body = nullptr;
    if (!reply || !IsRedirect(reply->status)) return reply;
    std::string location = reply->headers.Get("Location");
    if (location.empty()) return reply;

    std::string next_method = method;
    if (reply->status == 301 || reply->status == 302 || reply->status == 303) {
      if (method != "GET" && method != "HEAD") next_method = "GET";
      length.reset();
    } else if (outgoing != 0) {
      // 307 and 308 repeat the body, which has been sent already: the caller gets the reply.
      return reply;
    }
    auto next = ResolveReference(url, location);
    if (!next) {
      reply->body->Close();
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "%s %q: %w", OperationName(method), url, next.error()));
    }
    if (redirects + 1 > kMaxRedirects) {
      reply->body->Close();
      return Unexpected(Errorf(kinds::kUnavailable, "%s %q: stopped after %d redirects",
                               OperationName(next_method), *next, kMaxRedirects));
    }
    reply->body->Close();  // lets go of its hold before the next hop takes one

    auto next_origin = ParseOrigin(*next);
    if (!next_origin) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "%s %q: %w", OperationName(next_method),
                               *next, next_origin.error()));
    }
    // Credentials stay with the origin they were meant for; once dropped they stay dropped.
    if (next_origin->Key() != first_key) {
      for (const char* name : kSensitiveHeaders) headers.Del(name);
    }
    if (!caller_referer) {
      if (origin->scheme == "https" && next_origin->scheme == "http") {
        headers.Del("Referer");
      } else {
        headers.Set("Referer", url);
      }
    }
    method = next_method;
    url = std::move(*next);
  }
}

}  // namespace platform::curl
