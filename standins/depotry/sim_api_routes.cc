#include "standins/depotry/sim_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/common/json_util.h"
#include "standins/depotry/sim_tokens.h"
#include "standins/depotry/sim_util.h"

namespace standins::depotry {

using common::Dump;
using common::Json;
using commons::osutil::ErrnoText;
using commons::osutil::UniqueFd;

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

namespace {

// Blob name from a route argument: 64 hex digits in either case, kept in lower case.
std::optional<std::string> BlobName(std::string_view arg) {
  std::string s = commons::stringutil::ToLowerAscii(arg);
  if (!IsSha256Hex(s)) return std::nullopt;
  return s;
}

// Opens a blob by its checksum; the reply is set when it cannot be served.
std::optional<Reply> OpenBlob(SimState& state, std::string_view arg, UniqueFd* file,
                              uint64_t* size) {
  auto name = BlobName(arg);
  if (!name) return Text(400, "bad checksum");
  UniqueFd fd(::open(state.BlobPath(*name).c_str(), O_RDONLY | O_CLOEXEC));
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

// {"parts":[{"start":n,"end":n},...]}: end exclusive; a range past the end of the blob gives
// the bytes that exist; a negative bound, a missing one or end before start is refused.
bool ParseRanges(const std::string& body, uint64_t size, std::vector<Range>* out,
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

}  // namespace

Reply AnswerApi(SimState& state, const Route& route, const std::string& authorization,
                const std::string& body) {
  switch (route.kind) {
    case RouteKind::kServiceId:
      return Text(200, state.ServiceId());
    case RouteKind::kRegister:
      return JsonReply(200, state.RegisterReply());
    case RouteKind::kAuthorized: {
      if (auto refusal = state.RefusalFor(authorization)) {
        return Text(refusal->status, refusal->body);
      }
      if (authorization.empty()) return Text(401, "authentication required");
      return Text(200, "");
    }
    case RouteKind::kStorage: {
      if (!IsFilePath(route.arg)) return Text(400, "bad repository path");
      auto sha = state.Lookup(route.arg);
      if (!sha) return Text(404, "not found");
      struct stat st {};
      if (::stat(state.BlobPath(*sha).c_str(), &st) != 0) return Text(404, "not found");
      Json j;
      j["size"] = std::to_string(st.st_size);
      j["checksums"] = Json{{"sha256", *sha}};
      return JsonReply(200, Dump(j));
    }
    case RouteKind::kFile: {
      Reply r;
      uint64_t size = 0;
      if (auto refused = OpenBlob(state, route.arg, &r.file, &size)) return std::move(*refused);
      r.content_type = "application/octet-stream";
      r.ranges.push_back({0, size});
      return r;
    }
    case RouteKind::kParts: {
      Reply r;
      uint64_t size = 0;
      if (auto refused = OpenBlob(state, route.arg, &r.file, &size)) return std::move(*refused);
      std::string error;
      if (!ParseRanges(body, size, &r.ranges, &error)) return Text(400, error);
      r.content_type = "application/octet-stream";
      return r;
    }
    default:
      return Text(404, "not found");
  }
}

Reply FinishUpload(SimState& state, const std::string& repo_path, UniqueFd temp,
                   const std::string& temp_path, const BodyResult& body) {
  auto fail = [&](const std::string& what) {
    ::unlink(temp_path.c_str());
    LogError(what);
    return Text(500, what);
  };
  if (body.write_failed) return fail(body.write_error);
  if (::fchmod(temp.get(), 0644) != 0) return fail("chmod upload: " + ErrnoText(errno));
  temp.reset();
  const std::string blob = state.BlobPath(body.sha256).string();
  if (::rename(temp_path.c_str(), blob.c_str()) != 0) {
    return fail("rename upload: " + ErrnoText(errno));
  }
  if (auto st = state.Record(repo_path, body.sha256); !st) {
    LogError(st.error().message());
    return Text(500, st.error().message());
  }
  Json j;
  j["path"] = "/" + repo_path;
  j["size"] = std::to_string(body.length);
  j["checksums"] = Json{{"sha256", body.sha256}};
  return JsonReply(201, Dump(j));
}

// Mints a download token for the caller: for a well-formed path (one in the index when the
// sim is strict), or for the indexed file of a repository with that last element.
Reply AnswerToken(SimState& state, const Route& route, const std::string& caller,
                  const std::string& body) {
  std::string path;
  int64_t expires_in = 0;
  if (route.kind == RouteKind::kTokenPath) {
    auto request = ParsePathTokenRequest(body);
    if (!request) return Text(400, request.error().message());
    path = request->path;
    expires_in = request->expires_in;
    if (state.StrictTokenPaths() && !state.Lookup(path.starts_with('/') ? path.substr(1) : path)) {
      return Text(404, "not found");
    }
  } else {
    auto request = ParseFilenameTokenRequest(body);
    if (!request) return Text(400, request.error().message());
    auto found = state.FindFile(request->repo_key, request->filename);
    if (!found) return Text(404, "not found");
    path = *found;
    expires_in = request->expires_in;
  }
  auto token = state.tokens().Mint(caller, path, expires_in, NowSeconds());
  if (!token) return Text(500, token.error().message());
  return JsonReply(200, Dump(Json{{"token", *token}, {"path", path}}));
}

}  // namespace standins::depotry
