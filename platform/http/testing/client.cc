#include "platform/http/testing/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <mutex>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/stringutil/stringutil.h"

namespace platform::http::testing {
namespace {

constexpr int kTimeoutSeconds = 60;

using commons::stringutil::ToLowerAscii;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void AddHeader(Reply& reply, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = ToLowerAscii(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  auto [it, inserted] = reply.headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
}

commons::Error SysError(std::string_view what) {
  return commons::osutil::SysError(what, "", errno);
}

}  // namespace

std::string Reply::Header(std::string_view name) const {
  auto it = headers.find(ToLowerAscii(name));
  return it == headers.end() ? std::string() : it->second;
}

commons::Result<std::unique_ptr<RawConn>> RawConn::Dial(uint16_t port) {
  commons::osutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return commons::Unexpected(SysError("socket"));
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return commons::Unexpected(SysError("connect"));
  }
  return std::unique_ptr<RawConn>(new RawConn(std::move(fd)));
}

commons::Result<std::pair<int, uint16_t>> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return commons::Unexpected(SysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = SysError("listen");
    ::close(fd);
    return commons::Unexpected(err);
  }
  return std::pair{fd, ntohs(addr.sin_port)};
}

RawConn::~RawConn() = default;

void RawConn::Close() { fd_.reset(); }

void RawConn::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

commons::Status RawConn::Send(std::string_view bytes) {
  return commons::io::SendAll(fd_.get(), bytes, "");
}

commons::Status RawConn::Fill() {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return commons::Unexpected(SysError("recv"));
    if (n == 0) return commons::Unexpected(commons::Errorf("connection closed by the server"));
    pending_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

commons::Result<std::string> RawConn::ReadUntil(std::string_view delim) {
  while (true) {
    if (size_t at = pending_.find(delim); at != std::string::npos) {
      std::string out = pending_.substr(0, at + delim.size());
      pending_.erase(0, at + delim.size());
      return out;
    }
    if (auto s = Fill(); !s) return commons::Unexpected(s.error());
  }
}

commons::Result<std::string> RawConn::ReadExactly(size_t n) {
  while (pending_.size() < n) {
    if (auto s = Fill(); !s) return commons::Unexpected(s.error());
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

commons::Result<std::string> RawConn::ReadToEnd() {
  auto rest = commons::io::ReadAll(fd_.get(), "connection");
  if (!rest) return commons::Unexpected(rest.error());
  return std::exchange(pending_, std::string()) + *rest;
}

commons::Result<bool> RawConn::AtEnd() {
  if (!pending_.empty()) return false;
  char c;
  ssize_t n = ::recv(fd_.get(), &c, 1, 0);
  if (n < 0) {
    // A reset after the close counts as the end too.
    if (errno == ECONNRESET) return true;
    return commons::Unexpected(SysError("recv"));
  }
  if (n == 0) return true;
  pending_.push_back(c);
  return false;
}

commons::Result<Reply> RawConn::ReadHead() {
  auto head = ReadUntil("\r\n\r\n");
  if (!head) return commons::Unexpected(head.error());
  Reply reply;
  std::string_view rest = *head;
  size_t eol = rest.find("\r\n");
  std::string_view status_line = rest.substr(0, eol);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return commons::Unexpected(commons::Errorf("bad status line %q", status_line));
  }
  reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  rest.remove_prefix(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    if (eol == 0) break;
    AddHeader(reply, rest.substr(0, eol));
    rest.remove_prefix(eol + 2);
  }
  return reply;
}

commons::Result<std::string> RawConn::ReadChunk() {
  auto size_line = ReadUntil("\r\n");
  if (!size_line) return commons::Unexpected(size_line.error());
  size_t size = std::stoul(size_line->substr(0, size_line->find_first_of(";\r")), nullptr, 16);
  if (size == 0) {
    // Trailer fields, then the empty line.
    while (true) {
      auto line = ReadUntil("\r\n");
      if (!line) return commons::Unexpected(line.error());
      if (*line == "\r\n") return std::string();
    }
  }
  auto data = ReadExactly(size + 2);
  if (!data) return commons::Unexpected(data.error());
  if (!data->ends_with("\r\n")) return commons::Unexpected(commons::Errorf("chunk without CRLF"));
  data->resize(size);
  return data;
}

commons::Result<Reply> RawConn::ReadReply(bool head_request) {
  auto reply = ReadHead();
  if (!reply) return reply;
  bool no_body =
      head_request || reply->status == 204 || reply->status == 304 || reply->status / 100 == 1;
  if (no_body) return reply;
  if (ToLowerAscii(reply->Header("Transfer-Encoding")) == "chunked") {
    while (true) {
      auto chunk = ReadChunk();
      if (!chunk) return commons::Unexpected(chunk.error());
      if (chunk->empty()) return reply;
      reply->body += *chunk;
    }
  }
  if (auto length = reply->Header("Content-Length"); !length.empty()) {
    auto body = ReadExactly(std::stoul(length));
    if (!body) return commons::Unexpected(body.error());
    reply->body = std::move(*body);
    return reply;
  }
  auto body = ReadToEnd();
  if (!body) return commons::Unexpected(body.error());
  reply->body = std::move(*body);
  return reply;
}

commons::Result<Reply> Fetch(std::string_view method, const std::string& url,
                             const std::vector<std::string>& headers, const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return commons::Unexpected(commons::Errorf("curl_easy_init failed"));
  Reply reply;
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::string method_text(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kTimeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  using Callback = size_t (*)(char*, size_t, size_t, void*);
  Callback on_body = [](char* data, size_t size, size_t n, void* user) -> size_t {
    static_cast<Reply*>(user)->body.append(data, size * n);
    return size * n;
  };
  Callback on_header = [](char* data, size_t size, size_t n, void* user) -> size_t {
    std::string_view line(data, size * n);
    if (!line.starts_with("HTTP/")) AddHeader(*static_cast<Reply*>(user), Trim(line));
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return commons::Unexpected(commons::Errorf("%s %s: %s", method, url, curl_easy_strerror(rc)));
  }
  reply.status = static_cast<int>(status);
  return reply;
}

namespace {

std::string ShellQuote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int SettledThreadCount() {
  int count = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    ::usleep(20 * 1000);
    int now = ThreadCount();
    if (now == count) break;
    count = now;
  }
  return count;
}

std::string CurlRun::Header(std::string_view name) const {
  size_t last = heads.rfind("HTTP/");
  std::string_view head = last == std::string::npos ? std::string_view() : std::string_view(heads).substr(last);
  std::string lower_name = commons::stringutil::ToLowerAscii(name);
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        commons::stringutil::ToLowerAscii(line.substr(0, colon)) == lower_name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return "";
}

commons::Result<CurlRun> RunCurl(const std::vector<std::string>& args) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "curl-run-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return commons::Unexpected(commons::Errorf("mkdtemp: %s", std::strerror(errno)));
  }
  const std::string dir = dir_template;
  std::string command = "curl -sS --path-as-is --max-time 60 -o " + ShellQuote(dir + "/body") +
                        " -D " + ShellQuote(dir + "/heads") + " -w '%{http_code}'";
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  command += " 2>" + ShellQuote(dir + "/errors");
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return commons::Unexpected(commons::Errorf("popen curl: %s", std::strerror(errno)));
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  CurlRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // One code per transfer, run together: the last three digits are the last one's.
  if (out.size() >= 3) run.status = std::atoi(out.substr(out.size() - 3).c_str());
  run.heads = FileText(dir + "/heads");
  run.body = FileText(dir + "/body");
  run.errors = FileText(dir + "/errors");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

}  // namespace platform::http::testing
