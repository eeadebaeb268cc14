// The service home: where a service of the installation finds its folders.
//
// All services share one product home, named by the environment variable TV_PRODUCT_HOME.
// Below its `var` folder each service has etc, data, work, backup and bootstrap folders of its
// own (named after the service); the system configuration file, the security folders and the
// log folders are shared.
//
// A program calls Create first thing at start-up, before it reads configuration or opens a log
// file; later components ask the home for paths instead of building them.
//
// Thread safety: a home is an immutable value; any number of threads may read it at once.
// Create, ResolveProductVarDir and EnsureDirExists touch only the file system and the
// environment, and two processes creating homes under the same product home are safe.
//
// Errors: file-system failures come back as the system's error text ("stat <path>: <reason>",
// "mkdir <path>: <reason>"), of kind kNotFound for a missing entry, kPermissionDenied for denied
// access and kUnknown otherwise. Nothing here logs. Paths are cleaned lexically: duplicate
// separators and "." steps removed, ".." steps resolved, no trailing separator; a relative
// product home stays relative to the working folder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::home {

// The variable naming the product home.
inline constexpr std::string_view kProductHomeEnv = "TV_PRODUCT_HOME";

class TarvosServiceHome {
 public:
  virtual ~TarvosServiceHome() = default;

  // Each path is computed on every call from the product home and the service name; none
  // touches the disk and none fails.
  virtual std::string ArchivedLogDir() const = 0;         // H/var/log/archived
  virtual std::string BackupDir() const = 0;              // H/var/backup/S
  virtual std::string BootstrapDir() const = 0;           // H/var/bootstrap/S
  virtual std::string CustomKeysDir() const = 0;          // H/var/etc/security/keys
  virtual std::string CustomTrustedCertsDir() const = 0;  // H/var/etc/security/keys/trusted
  virtual std::string DataDir() const = 0;                // H/var/data/S
  virtual std::string EtcDir() const = 0;                 // H/var/etc/S
  virtual std::string LogDir() const = 0;                 // H/var/log
  virtual std::string ProductHomeDir() const = 0;         // H
  virtual std::string ProductVarDir() const = 0;          // H/var
  virtual std::string SecurityDir() const = 0;            // H/var/etc/security
  virtual std::string SystemConfigFile() const = 0;       // H/var/etc/system.yaml
  virtual std::string WorkDir() const = 0;                // H/var/work/S
};

using TarvosServiceHomePtr = std::shared_ptr<const TarvosServiceHome>;

// Resolves the product home, makes sure the service's ten folders exist (mode 0755, the umask
// applying) and returns the home. An empty service name is a programming error: the process
// stops with "serviceName is required!" before the environment is read. On a failure folders
// already made stay.
Result<TarvosServiceHomePtr> Create(std::string_view service_name);

// Resolves the product home as Create does, with the same errors, and returns H/var. Creates
// nothing.
Result<std::string> ResolveProductVarDir();

// Makes sure an entry exists at the path: when nothing is there, creates the folder and its
// missing parents with the mode. An existing entry of any kind (a plain file too) is success.
Status EnsureDirExists(const std::string& path, mode_t mode);

// A slash-separated path cleaned by its text alone, the file system unread: repeated slashes
// become one, "." parts go, ".." takes away the part before it (at the root it is dropped; at the
// front of a relative path it stays), and no slash ends it. "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace commons::home
