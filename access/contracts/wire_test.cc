// The binary encoding of the contracts as the other end sees it: presence, packed lists, field
// numbers, unknown fields, unnamed enum numbers, oneofs and maps.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "access/contracts/authentication/authentication.pb.h"
#include "access/contracts/config/platform_config.pb.h"
#include "access/contracts/permission/permission.pb.h"
#include "access/contracts/project/project.pb.h"
#include "access/contracts/project/role.pb.h"
#include "access/contracts/registry/registry.pb.h"
#include "access/contracts/serviceregistry/serviceregistry.pb.h"
#include "access/contracts/text.h"
#include "access/contracts/token/token.pb.h"
#include "commons/crypto/primitives.h"

namespace access_contracts {
namespace {

namespace pb = google::protobuf;
namespace v1 = com::tarvos::access::v1;
namespace registry = com::tarvos::router::v1::registry;

// The bytes in hex, a space between two bytes.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (const char& c : bytes) {
    if (!out.empty()) out.push_back(' ');
    commons::crypto::primitives::AppendHex(out, {&c, 1});
  }
  return out;
}

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> build;
  const char* hex;
};

template <class M>
std::function<std::unique_ptr<pb::Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

TEST(WireTest, EncodesAsTheOtherEndExpects) {
  const EncodeCase cases[] = {
      {"absent wrapper sends nothing", Build<v1::authentication::TokenVerifyResponse>([](auto&) {}),
       ""},
      {"wrapper holding empty text is present",
       Build<v1::authentication::TokenVerifyResponse>(
           [](auto& m) { m.mutable_access_token()->set_value(""); }),
       "0a 00"},
      {"empty audience list is a present empty wrapper",
       Build<v1::token::TokenCreateRefreshRequest>(
           [](auto& m) { m.mutable_audience()->set_value(""); }),
       "2a 00"},
      {"lifetime 0 is a present wrapper", Build<v1::token::TokenCreateRefreshRequest>([](auto& m) {
         m.mutable_expires_in()->set_value(0);
       }),
       "32 00"},
      {"zero scalars are not written", Build<registry::LocalEndpoint>([](auto& m) {
         m.set_port(0);
         m.set_protocol(registry::ENDPOINT_PROTOCOL_UNSPECIFIED);
       }),
       ""},
      {"empty replace is left out", Build<registry::RoutePath>([](auto& m) {
         m.set_match("a");
         m.set_replace("");
       }),
       "0a 01 61"},
      {"role actions are packed", Build<v1::role::RoleModel>([](auto& m) {
         m.add_actions(v1::role::READ_REPOSITORY);
         m.add_actions(v1::role::MANAGE_SCOPEL_MD_REPOSITORY);
       }),
       "1a 02 01 05"},
      {"role of unspecified type is empty",
       Build<v1::role::RoleModel>([](auto& m) { m.set_type(v1::role::UNSPECIFIED_TYPE); }), ""},
      {"two roles in list order", Build<v1::role::RolesModel>([](auto& m) {
         m.add_roles()->set_name("a");
         m.add_roles()->set_name("b");
       }),
       "0a 03 0a 01 61 0a 03 0a 01 62"},
      {"keep-alive carries its type", Build<v1::project::AffectedProjectsResponse>([](auto& m) {
         m.set_type(v1::project::KEEP_ALIVE);
       }),
       "10 01"},
      {"chosen oneof member is written at its zero value",
       Build<v1::project::GetProjectsRequest>([](auto& m) { m.set_project_key(""); }), "2a 00"},
      {"no oneof member chosen",
       Build<v1::project::GetProjectsRequest>([](auto& m) { m.set_enriched(true); }), "20 01"},
      {"predefined role 0 is written when chosen",
       Build<v1::project::ProjectMembershipRole>(
           [](auto& m) { m.set_predefined_role(v1::role::UNSPECIFIED_ROLE); }),
       "10 00"},
      {"project key as field 5 of an affected-projects item",
       Build<v1::project::AffectedProjectsResponse>([](auto& m) { m.set_project_key("k"); }),
       "2a 01 6b"},
      {"project key as field 4 of a resources edit",
       Build<v1::project::EditProjectResourcesRequest>([](auto& m) { m.set_project_key("k"); }),
       "22 01 6b"},
      {"project key as field 4 of a membership question",
       Build<v1::project::IsMemberRequest>([](auto& m) { m.set_project_key("k"); }), "22 01 6b"},
      {"project key as field 9 of a project",
       Build<v1::project::ProjectModel>([](auto& m) { m.set_project_key("k"); }), "4a 01 6b"},
      {"project key as field 2 of a roles request",
       Build<v1::project::GetProjectRolesRequest>([](auto& m) { m.set_project_key("k"); }),
       "12 01 6b"},
      {"project key as field 3 elsewhere",
       Build<v1::project::DeleteProjectRequest>([](auto& m) { m.set_project_key("k"); }),
       "1a 01 6b"},
      {"lower-camel field names change nothing on the wire",
       Build<v1::config::ConfigModel>([](auto& m) {
         m.set_configkey("k");
         m.set_revision(8);
         m.set_issecret(true);
       }),
       "0a 01 6b 18 08 20 01"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.build()->SerializeAsString()), c.hex);
  }
}

// Every record of the eight files: empty encodes to nothing and nothing decodes to empty.
TEST(WireTest, EmptyRecordsAreZeroBytes) {
  const pb::FileDescriptor* files[] = {
      v1::authentication::TokenVerifyRequest::descriptor()->file(),
      v1::token::OrderBy::descriptor()->file(),
      v1::config::ConfigModel::descriptor()->file(),
      registry::RoutePath::descriptor()->file(),
      v1::permission::Permission::descriptor()->file(),
      v1::role::RoleModel::descriptor()->file(),
      v1::project::ProjectModel::descriptor()->file(),
      v1::serviceregistry::ServiceInfo::descriptor()->file(),
  };
  int records = 0;
  for (const pb::FileDescriptor* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Message* prototype =
          pb::MessageFactory::generated_factory()->GetPrototype(file->message_type(i));
      ASSERT_NE(prototype, nullptr) << file->message_type(i)->full_name();
      std::unique_ptr<pb::Message> m(prototype->New());
      EXPECT_TRUE(m->ParseFromString("")) << m->GetTypeName();
      EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
      ++records;
    }
  }
  EXPECT_EQ(records, 2 + 10 + 5 + 7 + 23 + 7 + 44 + 4);
}

TEST(WireTest, WrapperPresenceSurvivesDecoding) {
  v1::authentication::TokenVerifyResponse present;
  ASSERT_TRUE(present.ParseFromString(Bytes({0x0a, 0x00})));
  EXPECT_TRUE(present.has_access_token());
  EXPECT_EQ(present.access_token().value(), "");

  v1::token::TokenCreateRefreshRequest absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_expires_in());
  EXPECT_FALSE(absent.has_audience());

  // A reply that sets nothing refuses: successful reads false.
  EXPECT_FALSE(present.successful());
  EXPECT_EQ(present.reason(), "");
}

TEST(WireTest, UnpackedEnumListsDecodeLikePackedOnes) {
  v1::role::RoleModel role;
  ASSERT_TRUE(role.ParseFromString(Bytes({0x18, 0x01, 0x18, 0x05})));
  ASSERT_EQ(role.actions_size(), 2);
  EXPECT_EQ(role.actions(0), v1::role::READ_REPOSITORY);
  EXPECT_EQ(role.actions(1), v1::role::MANAGE_SCOPEL_MD_REPOSITORY);
  EXPECT_EQ(Hex(role.SerializeAsString()), "1a 02 01 05");

  v1::permission::PermissionAction action;
  ASSERT_TRUE(action.ParseFromString(Bytes({0x10, 0x01, 0x12, 0x02, 0x04, 0x0b})));
  ASSERT_EQ(action.actions_size(), 3);
  EXPECT_EQ(action.actions(0), v1::permission::READ);
  EXPECT_EQ(action.actions(1), v1::permission::DELETE);
  EXPECT_EQ(static_cast<int>(action.actions(2)), 11);

  v1::permission::DisplayNameAndResourceType types;
  ASSERT_TRUE(types.ParseFromString(Bytes({0x10, 0x03, 0x10, 0x01})));
  ASSERT_EQ(types.resource_type_size(), 2);
  EXPECT_EQ(types.resource_type(0), v1::permission::RELEASE_BUNDLE);
  EXPECT_EQ(Hex(types.SerializeAsString()), "12 02 03 01");
}

TEST(WireTest, UnknownFieldsAreKeptUntilCleared) {
  struct Case {
    const char* name;
    std::unique_ptr<pb::Message> message;
    std::string bytes;
  };
  Case cases[] = {
      // A newer router may add fields to its empty reply.
      {"empty reply", std::make_unique<registry::RegisterServiceResponse>(), Bytes({0x38, 0x2a})},
      // Field 3 was never declared in the search request.
      {"gap in the numbers", std::make_unique<v1::token::SearchTokenRequest>(),
       Bytes({0x0a, 0x01, 0x61, 0x18, 0x07})},
      {"unknown length-delimited field", std::make_unique<v1::config::ConfigModel>(),
       Bytes({0x0a, 0x01, 0x6b, 0x2a, 0x02, 0x68, 0x69})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(c.bytes));
    EXPECT_FALSE(c.message->GetReflection()->GetUnknownFields(*c.message).empty());
    EXPECT_EQ(Hex(c.message->SerializeAsString()), Hex(c.bytes));
    c.message->Clear();
    EXPECT_EQ(c.message->SerializeAsString(), "");
  }
}

TEST(WireTest, UnnamedEnumNumbersSurviveARoundTrip) {
  v1::role::RoleModel role;
  role.add_actions(static_cast<v1::role::RoleAction>(40));
  v1::role::RoleModel role_back;
  ASSERT_TRUE(role_back.ParseFromString(role.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(role_back.actions(0)), 40);
  EXPECT_EQ(EnumName(role_back.actions(0)), "40");
  EXPECT_FALSE(v1::role::RoleAction_IsValid(40));

  v1::serviceregistry::ServiceInfo info;
  ASSERT_TRUE(info.ParseFromString(Bytes({0x20, 0x09})));
  EXPECT_EQ(static_cast<int>(info.state()), 9);
  EXPECT_EQ(Hex(info.SerializeAsString()), "20 09");
  EXPECT_EQ(EnumName(info.state()), "9");

  v1::project::AffectedProjectsResponse item;
  ASSERT_TRUE(item.ParseFromString(Bytes({0x10, 0x63, 0x18, 0x64})));
  EXPECT_EQ(static_cast<int>(item.type()), 99);
  EXPECT_EQ(static_cast<int>(item.entity_type()), 100);
}

TEST(WireTest, MissingEnumFieldsReadAsTheValueNumberedZero) {
  v1::token::OrderBy order;
  ASSERT_TRUE(order.ParseFromString(""));
  EXPECT_EQ(order.order_by_col(), v1::token::OrderBy::ISSUED_AT);
  EXPECT_EQ(order.direction(), v1::token::OrderBy::DESC);

  v1::permission::AffectedEntitiesResponse affected;
  ASSERT_TRUE(affected.ParseFromString(""));
  EXPECT_EQ(affected.type(), v1::permission::INVALIDATE);
  EXPECT_EQ(affected.user_names_size(), 0);

  v1::project::AffectedProjectsResponse item;
  ASSERT_TRUE(item.ParseFromString(""));
  EXPECT_EQ(item.type(), v1::project::UNSPECIFIED_TYPE);
  EXPECT_EQ(item.entity_type(), v1::project::UNSPECIFIED);
}

TEST(WireTest, AbsentSubRecordsReadAsZeroValues) {
  const registry::RegisterServiceRequest request;
  EXPECT_EQ(request.service_id(), "");
  EXPECT_EQ(request.endpoints_size(), 0);
  EXPECT_FALSE(request.has_health_check_endpoint());
  EXPECT_EQ(request.health_check_endpoint().port(), 0);

  v1::project::GetUserContextProjectsResponse item;
  EXPECT_FALSE(item.has_project());
  EXPECT_EQ(item.project().name(), "");
  EXPECT_EQ(item.project().project_key(), "");

  // An absent permission differs from an empty one.
  v1::permission::ListPermissionsStreamResponse absent;
  v1::permission::ListPermissionsStreamResponse empty;
  empty.mutable_permission();
  EXPECT_FALSE(absent.has_permission());
  EXPECT_EQ(Hex(empty.SerializeAsString()), "0a 00");
}

TEST(WireTest, OneofsHoldAtMostOneCase) {
  using v1::project::GetProjectsRequest;
  GetProjectsRequest request;
  EXPECT_EQ(request.GetProjectParam_case(), GetProjectsRequest::GETPROJECTPARAM_NOT_SET);
  request.set_name("n");
  EXPECT_EQ(request.project_key(), "");
  EXPECT_FALSE(request.has_user());
  EXPECT_EQ(request.user().name(), "");
  request.set_project_key("k");
  EXPECT_EQ(request.GetProjectParam_case(), GetProjectsRequest::kProjectKey);
  EXPECT_EQ(request.name(), "");

  // The member that comes last on the wire is the chosen one.
  GetProjectsRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(Bytes({0x2a, 0x01, 0x6b, 0x0a, 0x01, 0x6e})));
  EXPECT_EQ(decoded.GetProjectParam_case(), GetProjectsRequest::kName);
  EXPECT_EQ(decoded.name(), "n");
  EXPECT_EQ(decoded.project_key(), "");

  // The two oneofs of a membership question are independent.
  v1::project::IsMemberRequest member;
  member.set_project_key("k");
  member.mutable_user()->set_name("u");
  EXPECT_EQ(member.project_key(), "k");
  EXPECT_EQ(member.ProjectMemberParam_case(), v1::project::IsMemberRequest::kUser);

  v1::permission::ListPermissionsStreamRequest list;
  ASSERT_TRUE(list.ParseFromString(""));
  EXPECT_FALSE(list.has_permissions_ids());
  EXPECT_FALSE(list.has_users_groups_names());
  EXPECT_FALSE(list.has_display_name_and_resource_type());
  list.mutable_users_groups_names()->add_user_names("u");
  EXPECT_FALSE(list.has_permissions_ids());
  EXPECT_FALSE(list.has_display_name_and_resource_type());
}

TEST(WireTest, LaterMapEntryWithTheSameKeyWins) {
  v1::project::ProjectMembership first;
  first.add_roles("viewer");
  v1::project::ProjectMembership second;
  second.add_roles("admin");
  auto entry = [](const std::string& key, const v1::project::ProjectMembership& value) {
    v1::project::ProjectModel one;
    (*one.mutable_users())[key] = value;
    return one.SerializeAsString();
  };
  v1::project::ProjectModel project;
  ASSERT_TRUE(project.ParseFromString(entry("u", first) + entry("u", second)));
  ASSERT_EQ(project.users_size(), 1);
  EXPECT_EQ(project.users().at("u").roles(0), "admin");
}

TEST(WireTest, NameTablesAreExact) {
  v1::permission::ResourceType type = v1::permission::NO_RESOURCE_TYPE;
  EXPECT_TRUE(v1::permission::ResourceType_Parse("REPO", &type));
  EXPECT_EQ(type, v1::permission::REPO);
  EXPECT_FALSE(v1::permission::ResourceType_Parse("repo", &type));
  EXPECT_EQ(v1::permission::ResourceType_Name(v1::permission::RELEASE_BUNDLE), "RELEASE_BUNDLE");

  v1::role::PredefinedRole role = v1::role::UNSPECIFIED_ROLE;
  EXPECT_TRUE(v1::role::PredefinedRole_Parse("VIEWER", &role));
  EXPECT_EQ(role, v1::role::VIEWER);
  EXPECT_FALSE(v1::role::PredefinedRole_Parse("viewer", &role));

  // Both contracts name an UNSPECIFIED_TYPE; each stays in its own package.
  EXPECT_EQ(v1::role::RoleType_Name(v1::role::UNSPECIFIED_TYPE), "UNSPECIFIED_TYPE");
  EXPECT_EQ(v1::project::ConfigChangeType_Name(v1::project::UNSPECIFIED_TYPE), "UNSPECIFIED_TYPE");
}

TEST(WireTest, DeprecatedContractsEncodeLikeAllOthers) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  v1::permission::ListPermissionsRequest request;
  request.mutable_permissions_ids()->add_permission_ids("p");
  v1::permission::PermissionAction action;
  action.add_actions(v1::permission::MANAGE_WATCHES);
  EXPECT_EQ(Hex(action.SerializeAsString()), "12 01 07");
#pragma GCC diagnostic pop
  v1::permission::ListPermissionsRequest back;
  ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(back.permissions_ids().permission_ids(0), "p");
}

}  // namespace
}  // namespace access_contracts
