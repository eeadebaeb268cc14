#include "p2p/common/join/certificate_request.h"

#include <string>

#include <gtest/gtest.h>

#include "commons/crypto/primitives.h"

namespace p2p::common::join {
namespace {

// What the tracker reads from the signed request is what the peer put in: the key's bytes through
// the standard padded alphabet ("+", "/", "="), and the host of its address.
TEST(CertificateRequestTest, TheTrackerReadsWhatThePeerSigned) {
  const std::string spki("\xfb\xff\xbf\x00\x01", 5);  // encodes with '+', '/' and padding
  const struct {
    const char* self;
    const char* subject;
  } cases[] = {
      {"10.0.0.5:8088", "10.0.0.5"},
      {"peer.example:8088", "peer.example"},
      {"10.0.0.5", "10.0.0.5"},
      {"2001:db8::7", "2001:db8::7"},
      {"[2001:db8::7]:8088", "[2001:db8::7]:8088"},
  };
  const std::string joinKey = join::GenerateJoinKey();
  const commons::Context bg = commons::Context::Background();
  for (const auto& c : cases) {
    const join::CertificateClaims claims = CertificateRequestClaims(spki, c.self, 1700000000000);
    auto token = join::CreateTokenWithSignedPayload(claims, joinKey);
    ASSERT_TRUE(token) << token.error().message();
    auto key = join::GetPaddedJoinKey(bg, joinKey);
    ASSERT_TRUE(key);
    auto read = join::ExtractClaimsFromToken(*token, *key);
    ASSERT_TRUE(read) << c.self << ": " << read.error().message();
    EXPECT_EQ(read->Certificate, "+/+/AAE=") << c.self;
    EXPECT_EQ(commons::crypto::primitives::Base64StdDecode(read->Certificate).value_or(""), spki);
    EXPECT_EQ(read->SubjectIpOrDns, c.subject) << c.self;
    EXPECT_EQ(read->IssuedAt, 1700000000000);
    EXPECT_EQ(read->ExpiresAt, 1700000000180);
  }
}

}  // namespace
}  // namespace p2p::common::join
