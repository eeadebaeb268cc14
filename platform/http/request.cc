#include "platform/http/request.h"

#include <algorithm>

#include "commons/base/format.h"

namespace platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

commons::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                   "invalid URL escape %q",
                                                   s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

commons::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

commons::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

commons::Result<Request> Request::New(std::string method, std::string target, Header headers,
                                      commons::io::ReaderPtr body) {
  Request r;
  std::string_view rest = target;
  if (rest.starts_with("/") || rest == "*") {
    // origin form, or the asterisk of a server-wide OPTIONS
  } else if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?");
    r.authority_ = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else {
    r.authority_ = std::string(rest);
    rest = {};
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) r.raw_query_ = std::string(rest.substr(q + 1));
  if (raw_path.empty() && !r.authority_.empty() && target.find("://") != std::string::npos) {
    raw_path = "/";
  }
  auto path = PathUnescape(raw_path);
  if (!path) return commons::Unexpected(path.error());
  r.raw_path_ = std::string(raw_path);
  r.path_ = std::move(*path);
  r.query_ = ParseQuery(r.raw_query_);
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  r.headers_ = std::move(headers);
  r.content_length_ = body ? -1 : 0;
  r.body_ = body ? std::move(body) : std::make_unique<commons::io::StringReader>("");
  return r;
}

std::string Request::QueryValue(std::string_view name) const {
  auto it = query_.find(std::string(name));
  return it == query_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Request::Host() const { return authority_.empty() ? headers_.Get("Host") : authority_; }

std::string Request::RemoteAddr() const {
  if (remote_ip_.find(':') != std::string::npos) {
    return commons::Sprintf("[%s]:%d", remote_ip_, remote_port_);
  }
  return commons::Sprintf("%s:%d", remote_ip_, remote_port_);
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Request::SetRemote(std::string ip, uint16_t port) {
  remote_ip_ = std::move(ip);
  remote_port_ = port;
}

}  // namespace platform::http
