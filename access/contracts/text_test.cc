#include "access/contracts/text.h"

#include <gtest/gtest.h>

#include "access/contracts/registry/registry.pb.h"
#include "access/contracts/serviceregistry/serviceregistry.pb.h"
#include "access/contracts/token/token.pb.h"
#include "commons/base/format.h"

namespace access_contracts {
namespace {

namespace registry = com::tarvos::router::v1::registry;
namespace v1 = com::tarvos::access::v1;

TEST(TextTest, MessagePrintsOnOneLineThroughTheFormatter) {
  registry::RegisterServiceRequest request;
  request.set_service_id("tvmove@a");
  auto* endpoint = request.add_endpoints();
  endpoint->set_port(8048);
  endpoint->set_protocol(registry::HTTP1);
  endpoint->add_paths()->set_match("/ferrant/(.*)");

  const std::string plain = commons::Sprintf("%v", MessageText(request));
  EXPECT_EQ(plain.find('\n'), std::string::npos) << plain;
  EXPECT_NE(plain.find("service_id: \"tvmove@a\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("protocol: HTTP1"), std::string::npos) << plain;
  EXPECT_NE(plain.find("match: \"/ferrant/(.*)\""), std::string::npos) << plain;
  EXPECT_EQ(commons::Sprintf("info: %+v", MessageText(request)), "info: " + plain);
}

TEST(TextTest, NullMessagePrintsNil) {
  const registry::RegisterServiceRequest* absent = nullptr;
  EXPECT_EQ(commons::Sprintf("%v", MessageText(absent)), "<nil>");
  EXPECT_EQ(commons::Sprintf("%+v", MessageText(absent)), "<nil>");
}

TEST(TextTest, UnknownFieldsAndUnnamedNumbersShow) {
  registry::RegisterServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x38\x2a", 2)));
  EXPECT_EQ(MessageText(response).ToString(), "7: 42");

  v1::serviceregistry::ServiceInfo info;
  info.set_state(static_cast<v1::serviceregistry::ServiceState>(9));
  EXPECT_EQ(MessageText(info).ToString(), "state: 9");
}

TEST(TextTest, EnumNames) {
  EXPECT_EQ(EnumName(v1::serviceregistry::HEALTHY), "HEALTHY");
  EXPECT_EQ(EnumName(v1::serviceregistry::SERVICE_STATE_UNSPECIFIED), "SERVICE_STATE_UNSPECIFIED");
  EXPECT_EQ(EnumName(static_cast<v1::serviceregistry::ServiceState>(9)), "9");
  EXPECT_EQ(EnumName(static_cast<v1::serviceregistry::ServiceState>(-3)), "-3");
  // An enum whose names end at 2 prints 3 as digits.
  EXPECT_EQ(EnumName(static_cast<registry::EndpointProtocol>(3)), "3");
  EXPECT_EQ(EnumName(v1::token::OrderBy::DESC), "DESC");
  EXPECT_EQ(EnumName(v1::token::OrderBy::REFRESHABLE), "REFRESHABLE");
}

}  // namespace
}  // namespace access_contracts
