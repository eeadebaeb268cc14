#include "access/client/permissions/custom_data.h"

#include <map>

#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/permissions/repokey.h"

namespace access_client::permissions {
namespace {

using Record = DepotryPermissionCustomData;
using V = std::vector<std::string>;

TEST(CustomDataTest, ParsePermissionCustomData) {
  struct Case {
    std::string_view text;
    std::optional<Record> want;  // none: warned
  } cases[] = {
      {"", std::nullopt},
      {"null", Record{}},
      {R"({"includePattern":"a/**, b/**"})", Record{{}, {"a/**", " b/**"}, {}}},
      {R"({"excludePattern":"x,,y","includePattern":""})", Record{{"x", "", "y"}, {}, {}}},
      {R"({"repoKeys":["ANY LOCAL","libs",null],"other":{"x":1}})",
       Record{{}, {}, {"ANY LOCAL", "libs", ""}}},
      {R"({"excludePattern":null,"repoKeys":null})", Record{}},
      {R"({"excludePattern":["a"]})", std::nullopt},
      {R"({"includePattern":5})", std::nullopt},
      {R"({"repoKeys":"libs"})", std::nullopt},
      {R"({"repoKeys":[1]})", std::nullopt},
      {R"(["libs"])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"repoKeys":[]} trailing)", std::nullopt},
      {"%s %d", std::nullopt},
  };
  for (const auto& c : cases) {
    logging::RecordingLogger logger;
    auto got = ParsePermissionCustomData(commons::Context::Background(), logger, c.text);
    EXPECT_EQ(got, c.want) << c.text;
    std::vector<logging::RecordingLogger::Entry> warned;
    if (!c.want) {
      warned.emplace_back("WARN", "[dpst_utils] failed to parse user custom data: '" +
                                      std::string(c.text) + "'. Assuming no custom data.");
    }
    EXPECT_EQ(logger.Entries(), warned) << c.text;
  }
}

TEST(CustomDataTest, RepoTypesAdminMarkAndRemoteCacheKeys) {
  EXPECT_EQ(AsString(DepotryRepoType::UNSET), "UNSET");
  EXPECT_EQ(AsString(DepotryRepoType::LOCAL), "LOCAL");
  EXPECT_EQ(AsString(DepotryRepoType::REMOTE), "REMOTE");
  EXPECT_EQ(AsString(static_cast<DepotryRepoType>(7)), "");
  EXPECT_EQ(AsString(static_cast<DepotryRepoType>(-1)), "");

  using M = std::map<std::string, std::string>;
  EXPECT_TRUE(HasAdminCustomData(M{{"depotry_admin", "true"}}));
  for (const M& m : {M{}, M{{"depotry_admin", "TRUE"}}, M{{"depotry_admin", "1"}},
                     M{{"depotry_admin", "true "}}, M{{"Depotry_admin", "true"}}}) {
    EXPECT_FALSE(HasAdminCustomData(m));
  }

  const struct {
    std::string key;
    bool isCache;
    std::string remote, cache;
  } keys[] = {
      {"libs", false, "libs", "libs-cache"},
      {"libs-cache", true, "libs", "libs-cache"},
      {"", false, "", ""},
      {"-cache", true, "", "-cache"},
      {"libs-cache-cache", true, "libs-cache", "libs-cache-cache"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(IsRemoteCacheRepo(k.key), k.isCache) << k.key;
    EXPECT_EQ(RemoteRepoKey(k.key), k.remote) << k.key;
    EXPECT_EQ(RemoteCacheRepoKey(k.key), k.cache) << k.key;
  }
}

}  // namespace
}  // namespace access_client::permissions
