#include "access/client/models/service_id.h"

#include <gtest/gtest.h>

namespace access_client::models {
namespace {

TEST(ServiceIdTest, Parse) {
  struct Case {
    std::string_view text;
    std::string type, instance;  // when it parses
    std::string error;
  } cases[] = {
      {"tvmove@a1_B-2", "tvmove", "a1_B-2", ""},
      {"a@b@c", "", "", "invalid service id format: 'a@b@c'"},
      {"tvmove", "", "", "invalid service id format: 'tvmove'"},
      {"", "", "", "invalid service id format: ''"},
      {"@abc", "", "", "invalid service type: ''"},
      {"tvmove@", "", "", "invalid service instance id: ''"},
      {"tvmove@a.b", "", "", "invalid service instance id: 'a.b'"},
      {"tvmove@a b", "", "", "invalid service instance id: 'a b'"},
      {"tv move@a", "", "", "invalid service type: 'tv move'"},
      {"tvmöve@a", "", "", "invalid service type: 'tvmöve'"},
      {"%s@x", "", "", "invalid service type: '%s'"},
  };
  for (const auto& c : cases) {
    auto id = Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().message();
      EXPECT_EQ(id->GetServiceType(), c.type);
      EXPECT_EQ(id->GetInstanceId(), c.instance);
      EXPECT_EQ(id->GetFormatName(), c.text);
    } else {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
  // The getters check nothing.
  EXPECT_EQ((ServiceId{"peer", ""}).GetFormatName(), "peer@");
}

}  // namespace
}  // namespace access_client::models
