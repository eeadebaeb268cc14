// The files of the managed peer configuration, all in the folder "peer" of the tracker's etc
// folder: the bootstrap file an administrator drops there ("peer.config.import.yaml"), which the
// leader imports and then moves aside to "peer.config.bootstrap.<Unix ms>.yaml", and the backup
// "peer.config.<revision>.yaml" of the stored document an import replaces.
//
//   auto files = file::NewService(bearer, home->EtcDir());
//   auto doc = files->LoadAndRename(ctx);   // the document, moved aside; none without a file
//
// Errors: the system's, as "<op> <path>: <errno text>" of commons::osutil::SysError, so a file
// that is absent is recognisable by the kind commons::kinds::kNotFound; Parse's errors as they are.
//
// Thread safety: every operation may be called from any task; two calls on the same files race
// as the file system makes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/config/client_config.h"
#include "p2p/common/logging/logging.h"

namespace p2p::tracker::client::config::file {

inline constexpr std::string_view kPeerConfigFolder = "peer";
inline constexpr std::string_view kBootstrapFileName = "peer.config.import.yaml";

class Service {
 public:
  virtual ~Service() = default;
  // Creates the folder (0755, with parents); when the bootstrap file is there (a failed check
  // other than "absent" counts as there), parses it and moves it to its bootstrap name. A parse
  // error leaves the file in place. No file: no document and no error.
  virtual commons::Result<std::optional<p2p::common::config::P2p>> LoadAndRename(
      const commons::Context& ctx) = 0;
  // Moves the bootstrap file to "peer.config.bootstrap.<now in Unix ms>.yaml" in its folder.
  virtual commons::Status Rename(const commons::Context& ctx) = 0;
  // Writes "peer.config.<revision>.yaml" (mode 0644), replacing a file of that name.
  virtual commons::Status SaveConfigBackupFile(const commons::Context& ctx, int64_t revision,
                                               std::string_view bytes) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The current time in Unix milliseconds.
using NowMillisFunc = std::function<int64_t()>;

// Logger "peer-config-file-service"; the files live in `<etcDir>/peer`. An empty `now` is the
// system clock.
ServicePtr NewService(const p2p::common::LoggerBearer& bearer, const std::string& etcDir,
                      NowMillisFunc now = {});

}  // namespace p2p::tracker::client::config::file
