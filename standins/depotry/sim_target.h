// How the Depotry stand-in reads a request target and picks the route that answers it.
//
// The target may be in origin form ("/api/...?q") or, as a forward proxy receives it, in absolute
// form ("http://host:port/api/..."). Its path is percent-decoded exactly once; runs of slashes
// are collapsed for routing. A target that is not valid RFC 3986, or whose decoded path holds a
// control character or a "." or ".." segment, is refused. Depotry's routes also answer under
// "/depotry/", as an installation's router relays them; HEAD is routed as GET.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace standins::depotry {

struct Target {
  // Decoded, slashes collapsed, always starting with "/", without a leading "/depotry"; no query.
  std::string path;
  bool absolute_form = false;
};

commons::Result<Target> ParseTarget(std::string_view raw);

// Collapses every run of slashes into one.
std::string CollapseSlashes(std::string_view path);

enum class RouteKind {
  kControl,        // under /_sim/: the stand-in's own API
  kServiceId,      // GET /api/system/service_id
  kRegister,       // POST /api/ferrant/register
  kAuthorized,     // GET /api/ferrant/authorized
  kStorage,        // GET /api/storage/<repository path>
  kFile,           // GET /api/binary/services/file/<sha256>
  kParts,          // POST /api/binary/services/parts/<sha256>
  kUpload,         // PUT /<repository path>
  kTokenPath,      // POST /api/security/token/path
  kTokenFilename,  // POST /api/security/token/filename
  kUsage,          // POST /api/system/usage
  kOther,          // anything else: 404
};

struct Route {
  RouteKind kind = RouteKind::kOther;
  std::string arg;  // repository path (no leading slash) or checksum, as the route takes it
};

Route RouteFor(std::string_view method, std::string_view path);

// The name a route is counted under in /_sim/counters.
std::string_view RouteName(RouteKind kind);

// True when a repository path names a file: not empty, no empty segment, no trailing slash.
bool IsFilePath(std::string_view repo_path);

}  // namespace standins::depotry
