#include "access/client/models/access_errors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/models/service_version.h"

namespace access_client::models {
namespace {

TEST(AccessErrorsTest, TextOfAnErrorReply) {
  auto errors = nlohmann::json::parse(R"({"errors":[{"code":"A","message":"B"}],"extra":1})")
                    .get<AccessErrors>();
  errors.StatusCode = 401;
  EXPECT_EQ(errors.Error(),
            "statusCode: 401,\n models.AccessError{Code:\"A\", Message:\"B\", Detail:\"\"}\n\n");

  AccessError quoted{"E\\1", "say \"no\"\nthen\tstop", "caf\xc3\xa9"};
  EXPECT_EQ(quoted.Error(),
            "models.AccessError{Code:\"E\\\\1\", Message:\"say \\\"no\\\"\\nthen\\tstop\", "
            "Detail:\"caf\xc3\xa9\"}\n");
  EXPECT_EQ((AccessErrors{502, {}}).Error(), "statusCode: 502,\n ");
}

TEST(AccessErrorsTest, Json) {
  AccessErrors e{500, {}};
  nlohmann::json::parse(R"({"status_code":502,"errors":null})").get_to(e);
  EXPECT_EQ(e, (AccessErrors{502, {}}));
  EXPECT_THROW(nlohmann::json::parse(R"({"status_code":"502"})").get<AccessErrors>(),
               nlohmann::json::type_error);
  AccessErrors round{404, {{"NOT_FOUND", "gone", "d"}}};
  EXPECT_EQ(nlohmann::json(round).get<AccessErrors>(), round);
}

TEST(ServiceVersionTest, AgentTexts) {
  EXPECT_EQ(AgentText(), "tarvos-access-client/4.0.0");
  EXPECT_EQ((ServiceVersion{"ferrant", "1.2.3", "abc"}).GetFormattedUserAgent(),
            "ferrant/1.2.3 abc");
}

}  // namespace
}  // namespace access_client::models
