#include "commons/sysenv/home/home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"

namespace commons::home {
namespace {

using osutil::SysError;

constexpr mode_t kDirMode = 0755;

std::string Join(std::string_view base, std::initializer_list<std::string_view> elems) {
  std::string joined(base);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? joined : CleanPath(joined);
}

// mkdir -p: each missing parent is made with the mode; a folder that appeared meanwhile (another
// process creating the same home) counts as made.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(SysError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(SysError("mkdir", path, err));
  }
  return {};
}

Result<std::string> ResolveProductHome() {
  const char* value = std::getenv(std::string(kProductHomeEnv).c_str());
  if (value == nullptr || *value == '\0') {
    return Unexpected(
        Errorf(kinds::kFailedPrecondition,
               "could not resolve Tarvos product home directory, environment variable not set: %s",
               kProductHomeEnv));
  }
  std::string home = CleanPath(value);
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) return Unexpected(SysError("stat", home, errno));
  if (!S_ISDIR(st.st_mode)) {
    return Unexpected(Errorf(kinds::kFailedPrecondition,
                             "the resolved Tarvos product home (using %s) is not a directory: %s",
                             kProductHomeEnv, home));
  }
  return home;
}

class ServiceHome final : public TarvosServiceHome {
 public:
  ServiceHome(std::string product_home, std::string service_name)
      : product_home_(std::move(product_home)), service_name_(std::move(service_name)) {}

  std::string ArchivedLogDir() const override {
    return Join(product_home_, {"var", "log", "archived"});
  }
  std::string BackupDir() const override {
    return Join(product_home_, {"var", "backup", service_name_});
  }
  std::string BootstrapDir() const override {
    return Join(product_home_, {"var", "bootstrap", service_name_});
  }
  std::string CustomKeysDir() const override {
    return Join(product_home_, {"var", "etc", "security", "keys"});
  }
  std::string CustomTrustedCertsDir() const override {
    return Join(product_home_, {"var", "etc", "security", "keys", "trusted"});
  }
  std::string DataDir() const override {
    return Join(product_home_, {"var", "data", service_name_});
  }
  std::string EtcDir() const override { return Join(product_home_, {"var", "etc", service_name_}); }
  std::string LogDir() const override { return Join(product_home_, {"var", "log"}); }
  std::string ProductHomeDir() const override { return product_home_; }
  std::string ProductVarDir() const override { return Join(product_home_, {"var"}); }
  std::string SecurityDir() const override {
    return Join(product_home_, {"var", "etc", "security"});
  }
  std::string SystemConfigFile() const override {
    return Join(product_home_, {"var", "etc", "system.yaml"});
  }
  std::string WorkDir() const override {
    return Join(product_home_, {"var", "work", service_name_});
  }

 private:
  const std::string product_home_;
  const std::string service_name_;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

Status EnsureDirExists(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Unexpected(SysError("stat", path, errno));
  return MkdirAll(path, mode);
}

Result<std::string> ResolveProductVarDir() {
  auto home = ResolveProductHome();
  if (!home) return Unexpected(home.error());
  return Join(*home, {"var"});
}

Result<TarvosServiceHomePtr> Create(std::string_view service_name) {
  if (service_name.empty()) {
    std::fputs("serviceName is required!\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto product_home = ResolveProductHome();
  if (!product_home) return Unexpected(product_home.error());

  auto home =
      std::make_shared<const ServiceHome>(std::move(*product_home), std::string(service_name));
  const std::string dirs[] = {
      home->BackupDir(),
      home->BootstrapDir(),
      home->DataDir(),
      home->EtcDir(),
      home->SecurityDir(),
      home->CustomKeysDir(),
      home->CustomTrustedCertsDir(),
      home->LogDir(),
      home->ArchivedLogDir(),
      home->WorkDir(),
  };
  for (const std::string& dir : dirs) {
    if (auto s = EnsureDirExists(dir, kDirMode); !s) return Unexpected(s.error());
  }
  return TarvosServiceHomePtr(std::move(home));
}

}  // namespace commons::home
