// File operations of the operating system: replacing a file's content atomically, and testing
// whether a path exists.
//
// AtomicWriteFileHelper::WriteFile writes the new content into a temporary file beside the
// target ("tmp-atomic-write" followed by random digits, created exclusively, owner-only), sets
// the requested permission bits (and an existing target's owner) on it, flushes it to disk,
// renames it over the target and flushes the folder, so a reader or a crash sees either the old
// or the new content, never a mix or an empty file. Only when the target's folder refuses the
// temporary file is it made in the system's temporary folder, unless the helper keeps its
// temporary files beside the target (TempPlacement::kBesideTargetOnly: for keys, which must not
// pass through another folder); only when the rename fails is the content copied over the target
// in place (the last resort, which is not atomic, but which still ends with the requested mode).
// Every failure is returned as "failed performing atomic write to file: '<path>'; ..." and leaves
// no temporary file behind.
//
// Thread safety: a helper is immutable; any number of WriteFile calls may run at once, each with
// a temporary file of its own. Two writers of one target leave the content of the last rename.
// Nothing here logs the content.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"

namespace commons::osutil {

// Moves `from` onto `to`, replacing it. The default is the system's rename; tests replace it to
// force the copy fallback.
using RenameFunc = std::function<Status(const std::string& from, const std::string& to)>;

// Where the temporary file may be made.
enum class TempPlacement {
  kBesideTargetOrSystemTemp,
  kBesideTargetOnly,
};

class AtomicWriteFileHelper {
 public:
  // A null logger logs nothing; a null rename is the system's.
  explicit AtomicWriteFileHelper(
      log::LoggerPtr logger = nullptr, RenameFunc rename = nullptr,
      TempPlacement placement = TempPlacement::kBesideTargetOrSystemTemp);

  // Replaces the content of `path` with `data`; the target ends with the permission bits of
  // `perm` (its lowest nine bits). The context goes to the logger only.
  Status WriteFile(const Context& ctx, const std::string& path, std::string_view data,
                   mode_t perm) const;

 private:
  Status atomicRenameFile(const Context& ctx, const std::string& from, const std::string& to,
                          mode_t perm) const;

  log::LoggerPtr logger_;
  RenameFunc rename_;
  TempPlacement placement_;
};

// True unless asking for the path's status fails because it does not exist (a denied
// permission counts as existing).
bool Exists(const std::string& path);

// The permission bits in their listing form, as -rw-r--r--.
std::string FileModeString(mode_t perm);

}  // namespace commons::osutil
