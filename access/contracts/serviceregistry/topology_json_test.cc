#include "access/contracts/serviceregistry/topology_json.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace access_contracts::serviceregistry {
namespace {

// Expected records are written in the protobuf text format; an empty `error` means success.
struct Case {
  const char* name;
  const char* json;
  const char* want;
  const char* error;
};

const Case kCases[] = {
    {"JSON name wins over declared name", R"({"services":[{"service_id":"a","serviceId":"b"}]})",
     R"(services { service_id: "b" })", ""},
    {"JSON name wins in either order", R"({"services":[{"serviceId":"b","service_id":"a"}]})",
     R"(services { service_id: "b" })", ""},
    {"declared names alone",
     R"({"services":[{"service_id":"a","node_id":"n","last_heartbeat":5,"router_id":"r"}]})",
     R"(services { service_id: "a" node_id: "n" last_heartbeat: 5 router_id: "r" })", ""},
    {"unknown keys at any depth are skipped",
     R"({"extra":{"x":[1,{"y":null}]},"services":[{"zz":"q","ip":"10.0.0.1",
        "endpoints":[{"port":80,"unknown":[true],"secure":true,"paths":["/a","/b"]}]}]})",
     R"(services { ip: "10.0.0.1" endpoints { port: 80 secure: true paths: "/a" paths: "/b" } })",
     ""},
    {"state by name", R"({"services":[{"state":"HEALTHY"}]})", "services { state: HEALTHY }", ""},
    {"state by number", R"({"services":[{"state":1}]})", "services { state: HEALTHY }", ""},
    {"state number the enum does not name", R"({"services":[{"state":9}]})",
     "services { state: 9 }", ""},
    {"state name the enum lacks", R"({"services":[{"state":"NOPE"}]})", "",
     R"(unknown value "\"NOPE\"" for enum com.tarvos.access.v1.serviceregistry.ServiceState)"},
    {"state names are case-sensitive", R"({"services":[{"state":"healthy"}]})", "",
     R"(unknown value "\"healthy\"" for enum com.tarvos.access.v1.serviceregistry.ServiceState)"},
    {"heartbeat as a string of digits", R"({"services":[{"lastHeartbeat":"1700000000123"}]})",
     "services { last_heartbeat: 1700000000123 }", ""},
    {"heartbeat as a number", R"({"services":[{"lastHeartbeat":1700000000123}]})",
     "services { last_heartbeat: 1700000000123 }", ""},
    {"port as a string of digits", R"({"services":[{"endpoints":[{"port":"8046"}]}]})",
     "services { endpoints { port: 8046 } }", ""},
    {"null fields stay unset",
     R"({"services":[{"serviceId":null,"state":null,"endpoints":null,"lastHeartbeat":null}]})",
     "services { }", ""},
    {"null services", R"({"services":null})", "", ""},
    {"top-level null", "null", "", ""},
    {"empty object", "{}", "", ""},
    {"only the first value is read", R"({"services":[{"ip":"a"}]} {"services":[{"ip":"b"}]} ?)",
     R"(services { ip: "a" })", ""},
    {"services in their order", R"({"services":[{"ip":"a"},{"ip":"b"}]})",
     R"(services { ip: "a" } services { ip: "b" })", ""},
};

// Inputs that must fail; their texts are not part of the contract.
const Case kFailures[] = {
    {"malformed", R"({"services":[)", "", "x"},
    {"empty body", "", "", "x"},
    {"top-level list", "[]", "", "x"},
    {"top-level text", R"("x")", "", "x"},
    {"services not a list", R"({"services":{}})", "", "x"},
    {"service not an object", R"({"services":["a"]})", "", "x"},
    {"id not text", R"({"services":[{"serviceId":5}]})", "", "x"},
    {"secure as text", R"({"services":[{"endpoints":[{"secure":"true"}]}]})", "", "x"},
    {"port with a fraction", R"({"services":[{"endpoints":[{"port":1.5}]}]})", "", "x"},
    {"port beyond 32 bits", R"({"services":[{"endpoints":[{"port":2147483648}]}]})", "", "x"},
    {"port text not a number", R"({"services":[{"endpoints":[{"port":"80x"}]}]})", "", "x"},
    {"null inside paths", R"({"services":[{"endpoints":[{"paths":["a",null]}]}]})", "", "x"},
    {"state as a boolean", R"({"services":[{"state":true}]})", "", "x"},
};

TEST(TopologyJsonTest, DecodesByTheMappingRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeHeartbeatInfo(c.json);
    if (*c.error != '\0') {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    HeartbeatInfo want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, want))
        << decoded->ShortDebugString();
  }
}

TEST(TopologyJsonTest, RejectsValuesOfTheWrongKind) {
  for (const Case& c : kFailures) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeHeartbeatInfo(c.json);
    EXPECT_FALSE(decoded.has_value()) << decoded->ShortDebugString();
  }
}

}  // namespace
}  // namespace access_contracts::serviceregistry
