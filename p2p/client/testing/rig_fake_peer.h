// A fake serving peer inside the rig's real peer network: FakePeer with a leaf that the rig's
// tracker signed (SignCertificate with the network's join key, so the rig's peers, which trust
// only platform-sim's CA, accept it), checking download tokens over the rig's token certificate,
// joined (ExchangeAuth) and registered on the tracker as "localhost:<port>" through the tracker
// protocol, like a real peer.
//
//   auto fake = RigFakePeer::Join(*rig);
//   ASSERT_TRUE(fake) << fake.error().message();
//   (*fake)->server().Serve(path, content);
//   (*fake)->server().CorruptPiece(0);
//   ASSERT_TRUE((*fake)->RegisterHeld(path, content));      // a full bitfield
//
// Thread safety: one owner; server() as FakePeer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "p2p/client/testing/fake_peer.h"

namespace standins::testing {
class PeerRig;
}

namespace p2p::client::testing {

class RigFakePeer {
 public:
  static commons::Result<std::unique_ptr<RigFakePeer>> Join(const standins::testing::PeerRig& rig);
  ~RigFakePeer();
  RigFakePeer(const RigFakePeer&) = delete;
  RigFakePeer& operator=(const RigFakePeer&) = delete;

  FakePeer& server() { return *server_; }
  // "localhost:<port>", its ClientUrl and peer id on the tracker.
  const std::string& url() const { return url_; }
  // Registers on the tracker holding `name` whole: a full bitfield, the content's size and
  // SHA-256.
  commons::Status RegisterHeld(const std::string& name, std::string_view content);

  struct Tracking;

 private:
  RigFakePeer() = default;
  std::unique_ptr<FakePeer> server_;
  std::string url_;
  std::unique_ptr<Tracking> tracking_;
};

}  // namespace p2p::client::testing
