// The peer program's version record: its version label, source revision and build date, fixed
// by the build (see p2p/CMakeLists.txt).
#pragma once

#include "commons/appinfo/app_version.h"

namespace p2p::client::application {

const commons::appinfo::AppVersion& PeerVersion();

}  // namespace p2p::client::application
