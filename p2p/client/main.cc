#include "p2p/client/application/entry.h"

int main(int argc, char** argv) { return p2p::client::application::PeerMain(argc, argv); }
