#include "standins/depotry/sim_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "commons/base/format.h"

namespace standins::depotry {

namespace {

bool HasDotSegment(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "." || seg == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

commons::Result<Target> ParseTarget(std::string_view raw) {
  Target t;
  std::string decoded;
  if (!raw.empty() && raw.front() == '/') {
    auto u = boost::urls::parse_origin_form(raw);
    if (!u) return commons::Unexpected(commons::Errorf("bad request target %q", std::string(raw)));
    decoded = u->path();
  } else {
    auto u = boost::urls::parse_absolute_uri(raw);
    if (!u || !u->has_authority() || u->host().empty()) {
      return commons::Unexpected(commons::Errorf("bad request target %q", std::string(raw)));
    }
    if (u->scheme() != "http" && u->scheme() != "https") {
      return commons::Unexpected(
          commons::Errorf("unsupported scheme in target %q", std::string(raw)));
    }
    // An absolute target with no path names the root.
    decoded = u->path().empty() ? std::string(1, '/') : u->path();
    t.absolute_form = true;
  }
  if (decoded.empty() || decoded.front() != '/') {
    return commons::Unexpected(commons::Errorf("bad request path %q", std::string(raw)));
  }
  for (unsigned char c : decoded) {
    if (c < 0x20 || c == 0x7f) {
      return commons::Unexpected(commons::Errorf("control character in path %q", std::string(raw)));
    }
  }
  if (HasDotSegment(decoded)) {
    return commons::Unexpected(commons::Errorf("dot segment in path %q", std::string(raw)));
  }
  t.path = CollapseSlashes(decoded);
  static constexpr std::string_view kRelayPrefix = "/depotry/";
  if (t.path.starts_with(kRelayPrefix) && !t.path.starts_with("/depotry/_sim/") &&
      t.path != "/depotry/_sim") {
    t.path.erase(0, kRelayPrefix.size() - 1);
  }
  return t;
}

Route RouteFor(std::string_view method, std::string_view path) {
  static constexpr std::string_view kStoragePrefix = "/api/storage/";
  static constexpr std::string_view kFilePrefix = "/api/binary/services/file/";
  static constexpr std::string_view kPartsPrefix = "/api/binary/services/parts/";

  if (path == "/_sim" || path.starts_with("/_sim/"))
    return {RouteKind::kControl, std::string(path)};
  if (method == "GET" || method == "HEAD") {
    if (path == "/api/system/service_id") return {RouteKind::kServiceId, {}};
    if (path == "/api/ferrant/authorized") return {RouteKind::kAuthorized, {}};
    if (path.starts_with(kStoragePrefix)) {
      return {RouteKind::kStorage, std::string(path.substr(kStoragePrefix.size()))};
    }
    if (path.starts_with(kFilePrefix)) {
      return {RouteKind::kFile, std::string(path.substr(kFilePrefix.size()))};
    }
  } else if (method == "POST") {
    if (path == "/api/ferrant/register") return {RouteKind::kRegister, {}};
    if (path == "/api/security/token/path") return {RouteKind::kTokenPath, {}};
    if (path == "/api/security/token/filename") return {RouteKind::kTokenFilename, {}};
    if (path == "/api/system/usage") return {RouteKind::kUsage, {}};
    if (path.starts_with(kPartsPrefix)) {
      return {RouteKind::kParts, std::string(path.substr(kPartsPrefix.size()))};
    }
  } else if (method == "PUT") {
    return {RouteKind::kUpload, std::string(path.substr(1))};
  }
  return {RouteKind::kOther, {}};
}

std::string_view RouteName(RouteKind kind) {
  switch (kind) {
    case RouteKind::kControl:
      return "control";
    case RouteKind::kServiceId:
      return "service_id";
    case RouteKind::kRegister:
      return "register";
    case RouteKind::kAuthorized:
      return "authorized";
    case RouteKind::kStorage:
      return "storage";
    case RouteKind::kFile:
      return "file";
    case RouteKind::kParts:
      return "parts";
    case RouteKind::kUpload:
      return "upload";
    case RouteKind::kTokenPath:
      return "token_path";
    case RouteKind::kTokenFilename:
      return "token_filename";
    case RouteKind::kUsage:
      return "usage";
    case RouteKind::kOther:
      break;
  }
  return "other";
}

bool IsFilePath(std::string_view repo_path) {
  if (repo_path.empty() || repo_path.front() == '/' || repo_path.back() == '/') return false;
  return repo_path.find("//") == std::string_view::npos;
}

}  // namespace standins::depotry
