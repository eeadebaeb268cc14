#include "standins/testing/http_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"

namespace standins::testing {

using commons::osutil::SysError;
using commons::osutil::UniqueFd;

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response begins (after "100 Continue", say)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(
        std::string(line.substr(0, colon)),
        std::string(commons::stringutil::Trim(line.substr(colon + 1), " \t\r\n")));
  }
  return size * count;
}

struct BodySource {
  std::string_view data;
  size_t offset = 0;
  FILE* file = nullptr;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<BodySource*>(user);
  size_t room = size * count;
  if (src->file) {
    size_t n = std::fread(buffer, 1, room, src->file);
    if (n == 0 && std::ferror(src->file)) return CURL_READFUNC_ABORT;
    return n;
  }
  size_t n = std::min(room, src->data.size() - src->offset);
  std::memcpy(buffer, src->data.data() + src->offset, n);
  src->offset += n;
  return n;
}

}  // namespace

std::optional<std::string> FetchResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (commons::stringutil::EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

commons::Result<FetchResponse> Fetch(const FetchRequest& request) {
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return commons::Unexpected(commons::Errorf("curl_easy_init failed"));
  CURL* h = curl.get();
  FetchResponse response;
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // A reply to HEAD announces a body it does not carry.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());  // "" also shuts out http_proxy
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ":" + (value.empty() ? "" : " " + value);
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return commons::Unexpected(commons::Errorf("curl_slist_append failed"));
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  BodySource source;
  std::unique_ptr<FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  const bool has_body = request.body_file || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT";
  if (has_body) {
    curl_off_t size = static_cast<curl_off_t>(request.body.size());
    if (request.body_file) {
      file.reset(std::fopen(request.body_file->c_str(), "rb"));
      if (!file) {
        return commons::Unexpected(SysError("open", request.body_file->string(), errno));
      }
      std::error_code ec;
      size = static_cast<curl_off_t>(std::filesystem::file_size(*request.body_file, ec));
      if (ec)
        return commons::Unexpected(
            commons::Errorf("size of %s: %s", request.body_file->string(), ec.message()));
      source.file = file.get();
    } else {
      source.data = request.body;
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return commons::Unexpected(
        commons::Errorf("%s %s: %s", request.method, request.url,
                        error[0] ? std::string(error) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  long local_port = 0;
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &local_port);
  response.local_port = static_cast<uint16_t>(local_port);
  return response;
}

commons::Result<RawConnection> RawConnection::Connect(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return commons::Unexpected(SysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return commons::Unexpected(SysError("connect to port", std::to_string(port), errno));
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  return RawConnection(std::move(fd), ntohs(local.sin_port));
}

commons::Status RawConnection::Send(std::string_view bytes) {
  return commons::io::SendAll(fd_.get(), bytes, "");
}

void RawConnection::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

commons::Result<std::string> RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return commons::Unexpected(
          commons::Errorf("no close in time (read %d bytes)", static_cast<int>(out.size())));
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return commons::Unexpected(SysError("poll", "", errno));
    if (ready == 0) continue;
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return out;  // a cut connection ends the reply too
    if (n < 0) return commons::Unexpected(SysError("recv", "", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

commons::Result<std::string> SendRaw(uint16_t port, std::string_view bytes,
                                     std::chrono::milliseconds timeout) {
  auto conn = RawConnection::Connect(port);
  if (!conn) return commons::Unexpected(conn.error());
  if (auto st = conn->Send(bytes); !st) return commons::Unexpected(st.error());
  conn->CloseWrite();
  return conn->ReadUntilClose(timeout);
}

}  // namespace standins::testing
