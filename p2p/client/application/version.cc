#include "p2p/client/application/version.h"

// The build defines these for this file alone; a build that does not (a tool compiling the
// library by itself) still gets a well-formed line.
#ifndef PEER_VERSION
#define PEER_VERSION "0.0.0-dev"
#endif
#ifndef PEER_REVISION
#define PEER_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef PEER_BUILD_DATE
#define PEER_BUILD_DATE "unknown"
#endif

namespace p2p::client::application {

const commons::appinfo::AppVersion& PeerVersion() {
  static const commons::appinfo::AppVersionRecord version(PEER_VERSION, PEER_REVISION,
                                                          PEER_BUILD_DATE);
  return version;
}

}  // namespace p2p::client::application
