// The peer network's messages as the other end sees them: the binary encoding (presence, zero
// values, unnamed enum numbers, unknown fields), the protobuf JSON mapping's names and the text
// forms of enum values that the schema does not name.
#include <memory>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "access/contracts/text.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/protocols/file_provider.pb.h"
#include "p2p/common/protocols/peer_join.pb.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/proxy.pb.h"
#include "p2p/common/protocols/random_file_provider.pb.h"
#include "p2p/common/protocols/report_usage.pb.h"

namespace p2p::common::protocols {
namespace {

namespace pb = google::protobuf;
namespace client = com::tarvos::p2p::v1::client;
namespace common = com::tarvos::p2p::v1::common;
namespace tracker = com::tarvos::p2p::v1::tracker;
using commons::crypto::primitives::HexDecode;
using commons::crypto::primitives::HexEncode;

// A message and what it must turn into: hexadecimal bytes or JSON text.
struct MessageCase {
  const char* name;
  const pb::Message& message;
  const char* expected;
};

// Each message encodes to the bytes the other end expects, and those bytes decode to an equal
// message (presence of message fields included).
TEST(WireTest, EncodesAndDecodesAsTheOtherEndExpects) {
  client::Meta full_piece;
  full_piece.set_checksum(std::string("\xde\xad\xbe\xef", 4));
  client::Meta size_zero = full_piece;
  size_zero.mutable_size()->set_value(0);
  client::Meta last_piece = full_piece;
  last_piece.set_pos(2);
  last_piece.mutable_size()->set_value(805696);
  tracker::Status served;
  served.set_state(static_cast<tracker::State>(4));
  tracker::ReportUsageRequest unnamed_action;
  unnamed_action.set_action(static_cast<tracker::ReportUsageRequest::Action>(9));
  // Through reflection: the generated setters of deprecated fields warn.
  tracker::RegisterPeerRequest deprecated;
  const pb::Descriptor* registration = deprecated.GetDescriptor();
  deprecated.GetReflection()->SetInt32(&deprecated, registration->FindFieldByNumber(5), 3);
  deprecated.GetReflection()->SetInt64(&deprecated, registration->FindFieldByNumber(6), 1);

  const MessageCase cases[] = {
      {"piece 0 of full size: neither pos nor size on the wire", full_piece, "1204deadbeef"},
      {"size 0 is present", size_zero, "1204deadbeef1a00"},
      {"last piece", last_piece, "08021204deadbeef1a0408c09631"},
      {"state 4, which the enum does not name", served, "0804"},
      {"action 9, which the enum does not name", unnamed_action, "4009"},
      {"deprecated fields still travel", deprecated, "28033001"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.message.SerializeAsString()), c.expected);
    std::unique_ptr<pb::Message> decoded(c.message.New());
    ASSERT_TRUE(decoded->ParseFromString(*HexDecode(c.expected)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, c.message))
        << decoded->ShortDebugString();
  }

  client::Meta decoded;
  ASSERT_TRUE(decoded.ParseFromString(*HexDecode("1a00")));
  EXPECT_TRUE(decoded.has_size());
  ASSERT_TRUE(decoded.ParseFromString(*HexDecode("1204deadbeef")));
  EXPECT_FALSE(decoded.has_size());
  EXPECT_EQ(decoded.pos(), 0);
}

TEST(WireTest, UnnamedNumbersAndUnknownFieldsSurviveARoundTrip) {
  // state 4, then field 100 that this schema does not know.
  const std::string bytes = *HexDecode("0804a0062a");
  tracker::Status status;
  ASSERT_TRUE(status.ParseFromString(bytes));
  EXPECT_EQ(static_cast<int>(status.state()), 4);
  EXPECT_EQ(HexEncode(status.SerializeAsString()), "0804a0062a");

  tracker::PeerDistributionStatus peer;
  *peer.add_statuses() = status;
  tracker::PeerDistributionStatus copy;
  ASSERT_TRUE(copy.ParseFromString(peer.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(copy.statuses(0).state()), 4);
}

TEST(WireTest, JsonMappingUsesTheDefaultNames) {
  tracker::ExchangeAuthResponse auth;
  auth.set_access_token("t");
  client::GetPieceRequest piece;
  piece.set_filename("a");
  piece.set_piecenumber(3);
  common::FilePieceRequest test_piece;
  test_piece.set_piece_number(3);
  common::ProxyResponse proxied;
  proxied.set_statuscode(200);
  tracker::PeerAvailableRequest report;
  report.set_peer_config_revision(5);
  report.add_children_peers_availability()->set_peer_url("p:1");

  const MessageCase cases[] = {
      {"access token", auth, R"({"accessToken":"t"})"},
      {"piece number named so in the schema", piece, R"({"filename":"a","pieceNumber":3})"},
      {"piece number in snake case", test_piece, R"({"pieceNumber":3})"},
      {"status code", proxied, R"({"statusCode":200})"},
      {"availability report", report,
       R"({"peerConfigRevision":"5","childrenPeersAvailability":[{"peerUrl":"p:1"}]})"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(c.message, &json).ok());
    EXPECT_EQ(json, c.expected);
    std::unique_ptr<pb::Message> parsed(c.message.New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(c.expected, parsed.get()).ok());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, c.message));
  }
}

TEST(WireTest, UnnamedEnumNumbersPrintAsDigits) {
  using Usage = tracker::ReportUsageRequest;
  EXPECT_EQ(access_contracts::EnumName(static_cast<Usage::Action>(9)), "9");
  EXPECT_EQ(access_contracts::EnumName(Usage::DOWNLOAD), "DOWNLOAD");
  EXPECT_EQ(access_contracts::EnumName(Usage::FINISHED), "FINISHED");
  EXPECT_EQ(access_contracts::EnumName(static_cast<tracker::State>(4)), "4");
  EXPECT_EQ(access_contracts::EnumName(tracker::PeerInfo::SEEDER), "SEEDER");

  Usage usage;
  usage.set_status(Usage::FINISHED);
  usage.set_action(static_cast<Usage::Action>(9));
  const std::string text = commons::Sprintf("%v", access_contracts::MessageText(usage));
  EXPECT_NE(text.find("status: FINISHED"), std::string::npos) << text;
  EXPECT_NE(text.find("action: 9"), std::string::npos) << text;
}

}  // namespace
}  // namespace p2p::common::protocols
