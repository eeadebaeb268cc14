// The peer's side of network tests that moves bytes: writing the seed file of random bytes that
// a serving peer offers, serving one piece of it, and downloading the whole test file from one
// serving peer while timing every piece.
//
//   auto inspect = NewNetworkInspectPeerService(config, *bearer, certificates);
//   inspect->GenerateTestSeedFile(5);                                  // a serving peer
//   commons::Channel<Recorder> records(servingPeers.size());
//   inspect->DoTestDownload(ctx, done, "peer-b:8088", 5 * kMiB, false, records);   // a tester
//
// The seed file is "<testFolderPath>/file" (0644). It is written under a temporary name in the
// test folder and renamed over the old one, so a piece request never reads a half-written file.
// Until the first seeding of the process every piece request fails.
//
// Threads: every operation may run in any number of tasks at once. All test uploads of the
// process share the limiter "networkInspectUploadRateLimit", all test downloads
// "networkInspectDownloadRateLimit".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/stats.h"

namespace p2p::client::network_inspect {

inline constexpr int64_t kMiB = 1048576;

// Sends one message of a piece's bytes to the requester.
using SendBytesFunc = std::function<commons::Status(std::string_view bytes)>;

class NetworkInspectPeerService {
 public:
  virtual ~NetworkInspectPeerService() = default;

  // Downloads the test file of `fileSize` bytes from the serving peer at `peerAddress`, piece by
  // piece, and puts at most one record into `results`: every piece timed and the file timing, or
  // the peer and the error that ended the download. A peer that cannot be dialled, or a target
  // that cannot be created, gives no record. With `persist` the bytes also go to a file
  // "dest<N>" (0600) of the test folder, removed at the end. `done` is called once on every way
  // out. `results` must have room for the record (one slot per serving peer).
  virtual void DoTestDownload(const commons::Context& ctx, const std::function<void()>& done,
                              const std::string& peerAddress, int64_t fileSize, bool persist,
                              const commons::Channel<common::model::stats::Recorder>& results) = 0;
  // Sends piece `pieceNumber` of the seed file in sub-pieces under the upload limiter; a piece
  // past the end sends nothing. No seed file, or a negative piece number, is an error.
  virtual commons::Status Download(const commons::Context& ctx, int64_t pieceNumber,
                                   const SendBytesFunc& send) = 0;
  // Writes a seed file of `sizeMb` MiB of random bytes. A size of 0 or less is refused.
  virtual commons::Status GenerateTestSeedFile(int32_t sizeMb) = 0;
};
using NetworkInspectPeerServicePtr = std::shared_ptr<NetworkInspectPeerService>;

// Logs through the bearer's "network-inspect-handler"; registers the two limiters' listeners.
NetworkInspectPeerServicePtr NewNetworkInspectPeerService(
    config::ServicePtr configService, const common::LoggerBearer& bearer,
    certificate::ClientCertificateServicePtr certService);

}  // namespace p2p::client::network_inspect
