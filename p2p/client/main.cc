#include "p2p/client/application/entry.h"
#include "p2p/common/application/application.h"

int main(int argc, char** argv) {
  p2p::common::application::BoundAllocatorForPieceTraffic();
  return p2p::client::application::PeerMain(argc, argv);
}
