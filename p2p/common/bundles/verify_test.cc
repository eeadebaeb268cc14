#include "p2p/common/bundles/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commons/crypto/jws/jws.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "standins/common/jws.h"
#include "standins/common/pki.h"
#include "standins/testing/openpgp_keys.h"

namespace p2p::common::bundles {
namespace {

using standins::common::Json;
using standins::testing::OpenPgpKey;

const Json& Payload() {
  static const Json payload = {
      {"id", ""},
      {"name", "rb"},
      {"version", "1.0"},
      {"artifacts",
       {{{"repo_path", "repo/a.bin"}, {"checksum", "c1"}, {"download_token", "inside"}},
        {{"repo_path", "repo/b.bin"}, {"checksum", "c2"}}}}};
  return payload;
}

std::string Signed(const OpenPgpKey& key, std::string_view kid, std::string_view alg,
                   const Json& claims = Payload()) {
  auto token = key.Sign(kid, alg, claims);
  EXPECT_TRUE(token) << token.error().message();
  return token ? *token : std::string();
}

std::string Base64(std::string_view text) { return standins::common::Base64StdEncode(text); }

constexpr char kEmptyArmour[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n";

TEST(VerifyTest, Table) {
  const OpenPgpKey& rsa = OpenPgpKey::Rsa2048();
  const OpenPgpKey& ec = OpenPgpKey::EcdsaP256();
  const bundles::KidToKeyMap keys{{"k1", rsa.KeyMapValue()}, {"k2", ec.KeyMapValue()}};

  Json header_kid5{{"alg", "RS256"}, {"kid", 5}};
  Json header_no_kid{{"alg", "RS256"}, {"typ", "JWT"}};
  Json expired = Payload();
  expired["exp"] = 1;
  Json extra = Payload();
  extra["audience"] = {{"nested", {1, 2}}};
  Json not_a_bundle = Payload();
  not_a_bundle["artifacts"] = 5;

  auto hs256 = [&](const std::string& secret) {
    return *standins::common::SignCompact(Json{{"alg", "HS256"}, {"kid", "k1"}}, Payload(), "HS256",
                                          {.secret = secret});
  };
  // The signature of one payload over another.
  const std::string original = Signed(rsa, "k1", "RS256");
  const std::string other = Signed(rsa, "k1", "RS256", expired);
  const std::string tampered = original.substr(0, original.find('.')) +
                               other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
                               original.substr(original.rfind('.'));

  const struct {
    const char* name;
    bundles::KidToKeyMap keys;
    std::string token;
    std::string error;  // empty: verifies; "*": fails as the JWS module reports
  } cases[] = {
      {"RS256", keys, Signed(rsa, "k1", "RS256"), ""},
      {"RS512", keys, Signed(rsa, "k1", "RS512"), ""},
      {"PS256", keys, Signed(rsa, "k1", "PS256"), ""},
      {"PS384", keys, Signed(rsa, "k1", "PS384"), ""},
      {"ES256", keys, Signed(ec, "k2", "ES256"), ""},
      {"ES256 against the RSA entry", keys, Signed(ec, "k1", "ES256"), "*"},
      {"RS256 against the ECDSA entry", keys, Signed(rsa, "k2", "RS256"), "*"},
      {"ES384 against a P-256 key", keys, Signed(ec, "k2", "ES384"), "*"},
      {"HS256 with the armoured text as secret", keys, hs256(rsa.ArmoredPublicKey()), "*"},
      {"HS256 with the configured value as secret", keys, hs256(rsa.KeyMapValue()), "*"},
      {"none", keys, Signed(rsa, "k1", "none"), "*"},
      {"payload changed after signing", keys, tampered, "*"},
      {"empty map", {}, Signed(rsa, "k1", "RS256"), "no key was found for kid k1"},
      {"unknown kid", keys, Signed(rsa, "k9", "RS256"), "no key was found for kid k9"},
      {"one entry not base64",
       {{"k1", rsa.KeyMapValue()}, {"bad", "not base64!"}},
       Signed(rsa, "k1", "RS256"),
       "failed to base64 decode kid bad: illegal base64 data at input byte 11"},
      {"kid a number", keys, *rsa.SignWithHeader(header_kid5, "RS256", Payload()),
       "kid is not a string: 5"},
      {"no kid", keys, *rsa.SignWithHeader(header_no_kid, "RS256", Payload()),
       "kid was not found in token header"},
      {"armour block without a key",
       {{"k1", Base64(kEmptyArmour)}},
       Signed(rsa, "k1", "RS256"),
       "no key was found for kid k1"},
      {"empty key text", {{"k1", ""}}, Signed(rsa, "k1", "RS256"), "no key was found for kid k1"},
      {"expired payload", keys, Signed(rsa, "k1", "RS256", expired), ""},
      {"extra keys", keys, Signed(ec, "k2", "ES256", extra), ""},
      {"payload of another shape", keys, Signed(rsa, "k1", "RS256", not_a_bundle),
       "token payload could not be cast to release bundle model"},
  };
  auto service = NewService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = service->Verify(c.keys, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(model) << model.error().message();
      EXPECT_EQ(model->Name, "rb");
      EXPECT_EQ(model->GetOrCalculateId(), "rb:1.0");
      ASSERT_EQ(model->Artifacts.size(), 2u);
      EXPECT_EQ(model->Artifacts[1], (bundles::ReleaseArtifact{"repo/b.bin", "c2", ""}));
    } else if (c.error == "*") {
      ASSERT_FALSE(model);
      EXPECT_TRUE(model.error().Is(commons::crypto::jws::kBadSignature)) << model.error().message();
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().message(), c.error);
      EXPECT_NE(model.error().Verbose(), model.error().message()) << "no stack recorded";
    }
  }
}

// Text that librnp cannot read comes back with librnp's error, not as a missing key.
TEST(VerifyTest, UnreadableKeyRing) {
  const OpenPgpKey& rsa = OpenPgpKey::Rsa2048();
  std::string cut = rsa.ArmoredPublicKey();
  cut.resize(cut.size() / 2);
  for (const std::string& text : {std::string("plain text, no key"), cut}) {
    auto model = VerifyJwtToken({{"k1", text}}, Signed(rsa, "k1", "RS256"));
    ASSERT_FALSE(model);
    EXPECT_FALSE(model.error().Is(commons::crypto::jws::kBadSignature));
    EXPECT_NE(model.error().message(), "no key was found for kid k1");
  }
}

TEST(VerifyTest, DecodedMapHoldsTheArmouredTexts) {
  const OpenPgpKey& rsa = OpenPgpKey::Rsa2048();
  auto decoded = GetKidToKeyMapDecoded({{"k1", rsa.KeyMapValue()}, {"k2", ""}});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (bundles::KidToKeyMap{{"k1", rsa.ArmoredPublicKey()}, {"k2", ""}}));
}

// The verified build: the announced download tokens pair by position with the verified payload's
// artifacts, and the Id is the payload's.
TEST(VerifiedBuildTest, FromAnnouncedBundle) {
  const OpenPgpKey& rsa = OpenPgpKey::Rsa2048();
  const bundles::KidToKeyMap keys{{"k1", rsa.KeyMapValue()}};
  auto service = NewService();
  auto verify = [&](const bundles::KidToKeyMap& m, std::string_view t) {
    return service->Verify(m, t);
  };
  bundles::tracker_pb::OpaqueReleaseBundle announced;
  announced.set_id("x");
  announced.set_action(2);
  announced.set_token(Signed(rsa, "k1", "PS256"));
  announced.add_file_download_tokens("t1");
  announced.add_file_download_tokens("t2");
  announced.add_groups("g1");

  auto d = bundles::ConvertFromModelToDescriptor(announced, keys, verify);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Id, "rb:1.0");
  EXPECT_EQ((*d)->BundleFiles, (std::vector<bundles::ReleaseArtifact>{{"repo/a.bin", "c1", "t1"},
                                                                    {"repo/b.bin", "c2", "t2"}}));
  EXPECT_EQ((*d)->Groups, std::vector<std::string>{"g1"});
  EXPECT_EQ((*d)->Token, announced.token());
  EXPECT_EQ((*d)->Action, bundles::Action::Delete);

  announced.add_file_download_tokens("t3");
  d = bundles::ConvertFromModelToDescriptor(announced, keys, verify);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "file tokens count 3 doesn't match files count 2 of bundle name: rb");

  d = bundles::ConvertFromModelToDescriptor(announced, {}, verify);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "Release bundle token verification failed for x: no key was found for kid k1");
  ASSERT_TRUE(d.error().cause());
  EXPECT_EQ(d.error().cause()->message(), "no key was found for kid k1");
}

}  // namespace
}  // namespace p2p::common::bundles
