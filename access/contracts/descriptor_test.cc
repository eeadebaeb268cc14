// The generated descriptor pool against a golden listing written from the contracts' tables:
// names, numbers, types, labels, oneofs and JSON names of every field, enum values with their
// deprecated marks, services with their methods and wire paths, and each record's index path.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "access/contracts/authentication/authentication.pb.h"
#include "access/contracts/config/platform_config.pb.h"
#include "access/contracts/permission/permission.pb.h"
#include "access/contracts/project/project.pb.h"
#include "access/contracts/project/role.pb.h"
#include "access/contracts/registry/registry.pb.h"
#include "access/contracts/serviceregistry/serviceregistry.pb.h"
#include "access/contracts/testing/descriptor_listing.h"
#include "access/contracts/token/token.pb.h"

namespace access_contracts {
namespace {

namespace pb = google::protobuf;
namespace v1 = com::tarvos::access::v1;

struct GoldenFile {
  const char* name;
  const pb::FileDescriptor* (*generated)();
  int messages;     // top-level
  int map_entries;  // nested messages
  int enums;        // top-level and nested
  const char* listing;
};

// clang-format off
const GoldenFile kGolden[] = {
{"authentication.proto", [] { return v1::authentication::TokenVerifyRequest::descriptor()->file(); },
 2, 0, 0, R"(file authentication.proto
package com.tarvos.access.v1.authentication
syntax proto3
import google/protobuf/wrappers.proto
message [0] TokenVerifyRequest
  1 token string
  2 verify_audience string json=verifyAudience
message [1] TokenVerifyResponse
  1 access_token msg:google.protobuf.StringValue json=accessToken
  2 successful bool
  3 reason string
service com.tarvos.access.v1.authentication.AuthenticationResource
  rpc VerifyToken (TokenVerifyRequest) -> (TokenVerifyResponse) /com.tarvos.access.v1.authentication.AuthenticationResource/VerifyToken
)"},

{"token.proto", [] { return v1::token::OrderBy::descriptor()->file(); },
 10, 0, 2, R"(file token.proto
package com.tarvos.access.v1.token
syntax proto3
import google/protobuf/wrappers.proto
enum [0,0] OrderBy.Direction
  DESC = 0
  ASC = 1
enum [0,1] OrderBy.ColumnOrder
  ISSUED_AT = 0
  TOKEN_ID = 1
  ISSUER = 2
  SUBJECT = 3
  EXPIRY = 4
  REFRESHABLE = 5
message [0] OrderBy
  1 order_by_col enum:OrderBy.ColumnOrder json=orderByCol
  2 direction enum:OrderBy.Direction
message [1] SearchTokenRequest
  1 filter string
  2 order_by msg:OrderBy json=orderBy
  4 cursor int64
  5 limit int64
  6 only_revocable bool json=onlyRevocable
message [2] SearchTokenResponse
  1 tokens msg:TokenDetails repeated
  2 cursor int64
message [3] TokenDetails
  1 token_id string json=tokenId
  2 issuer string
  3 subject string
  4 issued_at int64 json=issuedAt
  5 expiry int64
  6 refreshable bool
  7 revocable bool
message [4] TokenCreateRefreshRequest
  1 grant_type string json=grantType
  2 refresh_token msg:google.protobuf.StringValue json=refreshToken
  3 scope string
  4 username msg:google.protobuf.StringValue
  5 audience msg:google.protobuf.StringValue
  6 expires_in msg:google.protobuf.Int64Value json=expiresIn
  7 refreshable bool
  8 token_extension msg:google.protobuf.StringValue json=tokenExtension
  9 issuer msg:google.protobuf.StringValue
message [5] CreatedTokenResponse
  1 access_token string json=accessToken
  2 refresh_token msg:google.protobuf.StringValue json=refreshToken
  3 expires_in int64 json=expiresIn
  4 scope string
  5 token_type string json=tokenType
message [6] RevokeTokenRequest
  1 token string
message [7] RevokeTokenResponse
message [8] TokenExistsRequest
  1 token_id string json=tokenId
message [9] TokenExistsResponse
  1 exists bool
service com.tarvos.access.v1.token.TokenResource
  rpc CreateOrRefreshToken (TokenCreateRefreshRequest) -> (CreatedTokenResponse) /com.tarvos.access.v1.token.TokenResource/CreateOrRefreshToken
  rpc RevokeToken (RevokeTokenRequest) -> (RevokeTokenResponse) /com.tarvos.access.v1.token.TokenResource/RevokeToken
  rpc SearchUserTokens (SearchTokenRequest) -> (SearchTokenResponse) /com.tarvos.access.v1.token.TokenResource/SearchUserTokens
  rpc Exists (TokenExistsRequest) -> (TokenExistsResponse) /com.tarvos.access.v1.token.TokenResource/Exists
)"},

{"platform_config.proto", [] { return v1::config::ConfigModel::descriptor()->file(); },
 5, 0, 1, R"(file platform_config.proto
package com.tarvos.access.v1.config
syntax proto3
enum [0] ConfigUpdateType
  UNSPECIFIED = 0
  UPDATE = 1
  FULL_INVALIDATION = 2
  KEEP_ALIVE = 3
message [0] ConfigModel
  1 configKey string
  2 config string
  3 revision int64
  4 isSecret bool
message [1] SetConfigResponse
message [2] GetConfigRequest
  1 configKey string
message [3] OnConfigAffectedRequest
message [4] AffectedConfigsResponse
  1 configuration msg:ConfigModel
  2 type enum:ConfigUpdateType
service com.tarvos.access.v1.config.PlatformConfigResource
  rpc SetConfig (ConfigModel) -> (SetConfigResponse) /com.tarvos.access.v1.config.PlatformConfigResource/SetConfig
  rpc GetConfig (GetConfigRequest) -> (ConfigModel) /com.tarvos.access.v1.config.PlatformConfigResource/GetConfig
  rpc OnConfigAffected (OnConfigAffectedRequest) -> (stream AffectedConfigsResponse) /com.tarvos.access.v1.config.PlatformConfigResource/OnConfigAffected
)"},

{"registry.proto", [] { return com::tarvos::router::v1::registry::RoutePath::descriptor()->file(); },
 7, 0, 1, R"(file registry.proto
package com.tarvos.router.v1.registry
syntax proto3
enum [0] EndpointProtocol
  ENDPOINT_PROTOCOL_UNSPECIFIED = 0
  HTTP1 = 1
  HTTP2 = 2
message [0] UnregisterServiceResponse
message [1] RegisterServiceResponse
message [2] RegisterServiceRequest
  1 service_id string json=serviceId
  2 node_id string json=nodeId
  3 endpoints msg:LocalEndpoint repeated
  4 health_check_endpoint msg:HealthCheckEndpoint json=healthCheckEndpoint
message [3] UnregisterServiceRequest
  1 service_id string json=serviceId
  2 node_id string json=nodeId
message [4] HealthCheckEndpoint
  1 port int32
  2 path string
message [5] LocalEndpoint
  1 port int32
  2 protocol enum:EndpointProtocol
  3 paths msg:RoutePath repeated
message [6] RoutePath
  1 match string
  2 replace string
service com.tarvos.router.v1.registry.ServiceResource
  rpc RegisterService (RegisterServiceRequest) -> (RegisterServiceResponse) /com.tarvos.router.v1.registry.ServiceResource/RegisterService
  rpc UnregisterService (UnregisterServiceRequest) -> (UnregisterServiceResponse) /com.tarvos.router.v1.registry.ServiceResource/UnregisterService
)"},

{"permission.proto", [] { return v1::permission::Permission::descriptor()->file(); },
 23, 0, 4, R"(file permission.proto
package com.tarvos.access.v1.permission
syntax proto3
enum [0] ResourceType
  NO_RESOURCE_TYPE = 0
  REPO = 1
  BUILD = 2
  RELEASE_BUNDLE = 3
  DESTINATION = 4
  POLICY = 5 deprecated
  PIPELINE_SOURCE = 6
  PIPELINE_INTEGRATION = 7
  PIPELINE_NODE_POOL = 8
enum [1] Action
  NO_ACTION = 0
  READ = 1
  ANNOTATE = 2
  DEPLOY = 3
  DELETE = 4
  MANAGE = 5
  MANAGE_SCOPEL_MD = 6
  MANAGE_WATCHES = 7 deprecated
  DISTRIBUTE = 8
  MANAGE_POLICIES = 9 deprecated
  TRIGGER = 10
enum [2] Direction
  ASC = 0
  DESC = 1
enum [3] AffectedEntitiesType
  INVALIDATE = 0
  FULL_INVALIDATION = 1
  KEEP_ALIVE = 2
message [0] PermissionAction
  1 name string
  2 actions enum:Action repeated packed
message [1] Permission
  1 id string
  2 display_name string json=displayName
  3 resource_type enum:ResourceType json=resourceType
  4 user_actions msg:PermissionAction repeated json=userActions
  5 group_actions msg:PermissionAction repeated json=groupActions
  6 custom_data string json=customData
  7 implicit bool
message [2] CreatePermissionsResponse
  1 permissions msg:Permission repeated
message [3] ListPermissionsResponse deprecated
  1 permissions msg:Permission repeated
message [4] ListPermissionsStreamResponse
  1 permission msg:Permission
message [5] SearchPermissionsResponse
  1 permissions msg:SearchPermissionsResult repeated
  2 continue_state string json=continueState
message [6] SearchPermissionsResult
  1 display_name string json=displayName
  2 users string repeated
  3 groups string repeated
  4 idAndTypes msg:IdAndResourceType repeated
message [7] CreatePermissionsRequest
  1 permissions msg:CreatePermissionRequest repeated
message [8] CreatePermissionRequest
  1 display_name string json=displayName
  2 resource_type enum:ResourceType json=resourceType
  3 user_actions msg:PermissionAction repeated json=userActions
  4 group_actions msg:PermissionAction repeated json=groupActions
  5 custom_data string json=customData
message [9] UpsertPermissionsRequest
  1 permissions msg:UpsertPermissionRequest repeated
message [10] UpsertPermissionRequest
  1 display_name string json=displayName
  2 resource_type enum:ResourceType json=resourceType
  3 user_actions msg:PermissionAction repeated json=userActions
  4 group_actions msg:PermissionAction repeated json=groupActions
  5 custom_data string json=customData
message [11] UpsertPermissionsResponse
  1 permissions msg:Permission repeated
message [12] SearchPermissionsRequest
  1 query string
  2 continue_state string json=continueState
  3 limit int32
  4 direction enum:Direction
message [13] ListPermissionsRequest deprecated
  1 permissions_ids msg:PermissionsIds oneof=ListPermissionsParameters json=permissionsIds
  2 users_groups_names msg:UsersGroupsNames oneof=ListPermissionsParameters json=usersGroupsNames
  3 display_name_and_resource_type msg:DisplayNameAndResourceType oneof=ListPermissionsParameters json=displayNameAndResourceType
message [14] ListPermissionsStreamRequest
  1 permissions_ids msg:PermissionsIds oneof=ListPermissionsParameters json=permissionsIds
  2 users_groups_names msg:UsersGroupsNames oneof=ListPermissionsParameters json=usersGroupsNames
  3 display_name_and_resource_type msg:DisplayNameAndResourceType oneof=ListPermissionsParameters json=displayNameAndResourceType
message [15] PermissionsIds
  1 permission_ids string repeated json=permissionIds
message [16] UsersGroupsNames
  1 user_names string repeated json=userNames
  2 group_names string repeated json=groupNames
message [17] DisplayNameAndResourceType
  1 display_name string json=displayName
  2 resource_type enum:ResourceType repeated packed json=resourceType
message [18] IdAndResourceType
  1 id string
  2 resource_type enum:ResourceType json=resourceType
message [19] DeletePermissionsRequest
  1 permission_ids string repeated json=permissionIds
message [20] AffectedEntitiesResponse
  1 permission_ids string repeated json=permissionIds
  2 user_names string repeated json=userNames
  3 group_names string repeated json=groupNames
  4 type enum:AffectedEntitiesType
message [21] OnPermissionsAffectedRequest
message [22] DeletePermissionsResponse
service com.tarvos.access.v1.permission.PermissionResource
  rpc CreatePermissions (CreatePermissionsRequest) -> (CreatePermissionsResponse) /com.tarvos.access.v1.permission.PermissionResource/CreatePermissions
  rpc ListPermissions (ListPermissionsRequest) -> (ListPermissionsResponse) deprecated /com.tarvos.access.v1.permission.PermissionResource/ListPermissions
  rpc SearchPermissions (SearchPermissionsRequest) -> (SearchPermissionsResponse) /com.tarvos.access.v1.permission.PermissionResource/SearchPermissions
  rpc UpsertPermissions (UpsertPermissionsRequest) -> (UpsertPermissionsResponse) /com.tarvos.access.v1.permission.PermissionResource/UpsertPermissions
  rpc DeletePermissions (DeletePermissionsRequest) -> (DeletePermissionsResponse) /com.tarvos.access.v1.permission.PermissionResource/DeletePermissions
  rpc OnPermissionsAffected (OnPermissionsAffectedRequest) -> (stream AffectedEntitiesResponse) /com.tarvos.access.v1.permission.PermissionResource/OnPermissionsAffected
  rpc ListPermissionsStream (ListPermissionsStreamRequest) -> (stream ListPermissionsStreamResponse) /com.tarvos.access.v1.permission.PermissionResource/ListPermissionsStream
)"},

{"role.proto", [] { return v1::role::RoleModel::descriptor()->file(); },
 7, 0, 3, R"(file role.proto
package com.tarvos.access.v1.role
syntax proto3
enum [0] RoleAction
  UNSPECIFIED_ACTION = 0
  READ_REPOSITORY = 1
  ANNOTATE_REPOSITORY = 2
  DEPLOY_CACHE_REPOSITORY = 3
  DELETE_OVERWRITE_REPOSITORY = 4
  MANAGE_SCOPEL_MD_REPOSITORY = 5
  READ_RELEASE_BUNDLE = 6
  ANNOTATE_RELEASE_BUNDLE = 7
  CREATE_RELEASE_BUNDLE = 8
  DISTRIBUTE_RELEASE_BUNDLE = 9
  DELETE_RELEASE_BUNDLE = 10
  MANAGE_SCOPEL_MD_RELEASE_BUNDLE = 11
  READ_BUILD = 12
  ANNOTATE_BUILD = 13
  DEPLOY_BUILD = 14
  DELETE_BUILD = 15
  MANAGE_SCOPEL_MD_BUILD = 16
  TRIGGER_PIPELINE = 17
  READ_INTEGRATIONS_PIPELINE = 18
  READ_SOURCES_PIPELINE = 19
  READ_POOLS_PIPELINE = 20
  MANAGE_INTEGRATIONS_PIPELINE = 21
  MANAGE_SOURCES_PIPELINE = 22
  MANAGE_POOLS_PIPELINE = 23
  TRIGGER_SECURITY = 24
  ISSUES_SECURITY = 25
  LICENCES_SECURITY = 26
  REPORTS_SECURITY = 27
  WATCHES_SECURITY = 28
  POLICIES_SECURITY = 29
  RULES_SECURITY = 30
  MANAGE_MEMBERS = 31
  MANAGE_RESOURCES = 32
enum [1] RoleType
  UNSPECIFIED_TYPE = 0
  ADMIN = 1
  PREDEFINED = 2
  CUSTOM = 3
enum [2] PredefinedRole
  UNSPECIFIED_ROLE = 0
  PROJECT_ADMIN = 1
  RELEASE_MANAGER = 2
  VIEWER = 3
  CONTRIBUTOR = 4
  DEVELOPER = 5
message [0] EditRoleResponse
message [1] CreateRoleResponse
message [2] DeleteRoleRequest
  1 name string
message [3] DeleteRoleResponse
message [4] GetRolesRequest
message [5] RolesModel
  1 roles msg:RoleModel repeated
message [6] RoleModel
  1 name string
  2 description string
  3 actions enum:RoleAction repeated packed
  4 type enum:RoleType
  5 environments string repeated
service com.tarvos.access.v1.role.RoleResource
  rpc CreateRole (RoleModel) -> (CreateRoleResponse) /com.tarvos.access.v1.role.RoleResource/CreateRole
  rpc EditRole (RoleModel) -> (EditRoleResponse) /com.tarvos.access.v1.role.RoleResource/EditRole
  rpc DeleteRole (DeleteRoleRequest) -> (DeleteRoleResponse) /com.tarvos.access.v1.role.RoleResource/DeleteRole
  rpc GetRoles (GetRolesRequest) -> (RolesModel) /com.tarvos.access.v1.role.RoleResource/GetRoles
)"},

{"project.proto", [] { return v1::project::ProjectModel::descriptor()->file(); },
 44, 9, 2, R"(file project.proto
package com.tarvos.access.v1.project
syntax proto3
import role.proto
enum [0] ConfigChangeType
  UNSPECIFIED_TYPE = 0
  KEEP_ALIVE = 1
  UPSERT = 2
  REMOVE = 3
enum [1] ProjectUpdateType
  UNSPECIFIED = 0
  PROJECT = 1
  SHARED_RESOURCE = 2
  RESOURCE = 3
  GROUP = 4
  USER = 5
  ROLE = 6
message [0] GetUserContextProjectsRequest
message [1] GetUserContextProjectsResponse
  1 project msg:ProjectUserContext
message [2] ProjectUserContext
  1 name string
  2 description string
  3 project_key string json=projectKey
  4 admin_members msg:AdminMembers json=adminMembers
  5 storage_quota msg:StorageQuota json=storageQuota
  6 admin_privileges msg:AdminPrivileges json=adminPrivileges
message [3] AdminMembers
  1 users string repeated
  2 groups string repeated
message [4] AdminPrivileges
  1 is_project_admin bool json=isProjectAdmin
  2 can_manage_members bool json=canManageMembers
  3 can_manage_resources bool json=canManageResources
  4 can_index_resources bool json=canIndexResources
  5 can_allow_ignore_rules bool json=canAllowIgnoreRules
  6 can_manage_security_assets bool json=canManageSecurityAssets
  7 is_security_admin bool json=isSecurityAdmin
message [5] StorageQuota
  1 storage_quota_bytes int64 json=storageQuotaBytes
  2 soft_limit bool json=softLimit
  3 disable_email_notification bool json=disableEmailNotification
message [6] OnProjectsAffectedRequest
  1 messageId string
message [7] AffectedProjectsResponse
  5 project_key string json=projectKey
  2 type enum:ConfigChangeType
  3 entity_type enum:ProjectUpdateType json=entityType
  4 entity_names string repeated json=entityNames
  6 message_id string json=messageId
message [8] ShareProjectsResourcesRequest
  1 share_project_resources msg:ShareProjectResourcesRequest repeated json=shareProjectResources
message [9] ShareProjectResourcesRequest
  1 source_project string json=sourceProject
  2 resources msg:ShareProjectResourcesRequest.ResourcesEntry repeated
message [10] ShareProjectResourceResponse
message [11] MoveProjectsResourcesRequest
  1 moveProjectResourceRequest msg:MoveProjectResourcesRequest repeated
message [12] MoveProjectResourcesRequest
  1 source_project string json=sourceProject
  2 target_project string json=targetProject
  3 resources msg:MoveProjectResourcesRequest.ResourcesEntry repeated
message [13] MoveProjectResourceResponse
message [14] EditProjectResourcesRequest
  4 project_key string json=projectKey
  2 resources msg:EditProjectResourcesRequest.ResourcesEntry repeated
  3 allow_flexible_prefix bool json=allowFlexiblePrefix
message [15] RemoveProjectResourcesRequest
  3 project_key string json=projectKey
  2 resources msg:RemoveProjectResourcesRequest.ResourcesEntry repeated
message [16] EditProjectResourcesResponse
message [17] RemoveProjectResourcesResponse
message [18] ProjectMembershipRole
  1 custom_role string oneof=RoleName json=customRole
  2 predefined_role enum:com.tarvos.access.v1.role.PredefinedRole oneof=RoleName json=predefinedRole
message [19] EditProjectResponse
message [20] ProjectMembersResponse
message [21] ProjectMembersRequest
  3 project_key string json=projectKey
  2 members msg:ProjectMembersRequest.MembersEntry repeated
message [22] ProjectMembersRemoveRequest
  3 project_key string json=projectKey
  2 members string repeated
message [23] EditProjectAttributesRequest
  1 project_name string json=projectName
  3 project_key string json=projectKey
  2 description string
  6 project_admin_can_manage_members bool json=projectAdminCanManageMembers
  7 project_admin_can_manage_resources bool json=projectAdminCanManageResources
  8 storage_quota_bytes int64 json=storageQuotaBytes
  9 soft_limit bool json=softLimit
  10 disable_storage_quota_email_notification bool json=disableStorageQuotaEmailNotification
  11 project_admin_can_index_resources bool json=projectAdminCanIndexResources
  12 project_admin_can_allow_ignore_rules bool json=projectAdminCanAllowIgnoreRules
  13 project_admin_can_manage_security_assets bool json=projectAdminCanManageSecurityAssets
message [24] CreateProjectResponse
message [25] DeleteProjectRequest
  3 project_key string json=projectKey
message [26] DeleteProjectResponse
message [27] ResourceRequest
  1 resource_type string json=resourceType
  2 resource_name string json=resourceName
message [28] GetProjectsRequest
  1 name string oneof=GetProjectParam
  2 user msg:UserRequest oneof=GetProjectParam
  3 resource msg:ResourceRequest oneof=GetProjectParam
  5 project_key string oneof=GetProjectParam json=projectKey
  4 enriched bool
message [29] UserRequest
  1 name string
  2 role msg:ProjectMembershipRole
  3 groups_apply bool json=groupsApply
  4 additional_groups string repeated json=additionalGroups
message [30] GroupRequest
  1 name string
  2 role msg:ProjectMembershipRole
message [31] ProjectMembership
  1 roles string repeated
message [32] ProjectsModel
  1 projects msg:ProjectModel
message [33] ProjectModel
  1 name string
  2 description string
  3 users msg:ProjectModel.UsersEntry repeated
  4 groups msg:ProjectModel.GroupsEntry repeated
  5 resources msg:ProjectModel.ResourcesEntry repeated
  6 project_admin_can_manage_members bool json=projectAdminCanManageMembers
  7 project_admin_can_manage_resources bool json=projectAdminCanManageResources
  8 storage_quota_bytes int64 json=storageQuotaBytes
  9 project_key string json=projectKey
  10 roles msg:ProjectModel.RolesEntry repeated
  11 soft_limit bool json=softLimit
  12 disable_storage_quota_email_notification bool json=disableStorageQuotaEmailNotification
  13 project_admin_can_index_resources bool json=projectAdminCanIndexResources
  14 project_admin_can_allow_ignore_rules bool json=projectAdminCanAllowIgnoreRules
  15 project_admin_can_manage_security_assets bool json=projectAdminCanManageSecurityAssets
message [34] ProjectResourcesEntity
  1 resources msg:ProjectResourceEntity repeated
message [35] ProjectResourceEntity
  1 resource_name string json=resourceName
  2 environments string repeated
  3 shared_with_projects string repeated json=sharedWithProjects
  4 shared_with_all_projects bool json=sharedWithAllProjects
  5 share_target bool json=shareTarget
  6 shared_read_only bool json=sharedReadOnly
message [36] IsMemberRequest
  1 project_name string oneof=ProjectIdentifier json=projectName
  4 project_key string oneof=ProjectIdentifier json=projectKey
  2 user msg:UserRequest oneof=ProjectMemberParam
  3 group msg:GroupRequest oneof=ProjectMemberParam
message [37] IsMemberResponse
  1 is_member bool json=isMember
message [38] ProjectRole
  3 project_key string json=projectKey
  2 role msg:com.tarvos.access.v1.role.RoleModel
message [39] DeleteProjectRoleRequest
  3 project_key string json=projectKey
  2 role_name string json=roleName
message [40] GetProjectRolesRequest
  1 project_name string oneof=ProjectIdentifier json=projectName
  2 project_key string oneof=ProjectIdentifier json=projectKey
message [41] DeleteProjectRoleResponse
message [42] CreateProjectRoleResponse
message [43] EditProjectRoleResponse
message [9,0] ShareProjectResourcesRequest.ResourcesEntry map_entry
  1 key string
  2 value msg:ProjectResourcesEntity
message [12,0] MoveProjectResourcesRequest.ResourcesEntry map_entry
  1 key string
  2 value msg:ProjectResourcesEntity
message [14,0] EditProjectResourcesRequest.ResourcesEntry map_entry
  1 key string
  2 value msg:ProjectResourcesEntity
message [15,0] RemoveProjectResourcesRequest.ResourcesEntry map_entry
  1 key string
  2 value msg:ProjectResourcesEntity
message [21,0] ProjectMembersRequest.MembersEntry map_entry
  1 key string
  2 value msg:ProjectMembership
message [33,0] ProjectModel.UsersEntry map_entry
  1 key string
  2 value msg:ProjectMembership
message [33,1] ProjectModel.GroupsEntry map_entry
  1 key string
  2 value msg:ProjectMembership
message [33,2] ProjectModel.ResourcesEntry map_entry
  1 key string
  2 value msg:ProjectResourcesEntity
message [33,3] ProjectModel.RolesEntry map_entry
  1 key string
  2 value msg:com.tarvos.access.v1.role.RoleModel
service com.tarvos.access.v1.project.ProjectResource
  rpc CreateProject (ProjectModel) -> (CreateProjectResponse) /com.tarvos.access.v1.project.ProjectResource/CreateProject
  rpc UpsertProjectUsers (ProjectMembersRequest) -> (ProjectMembersResponse) /com.tarvos.access.v1.project.ProjectResource/UpsertProjectUsers
  rpc RemoveProjectUsers (ProjectMembersRemoveRequest) -> (ProjectMembersResponse) /com.tarvos.access.v1.project.ProjectResource/RemoveProjectUsers
  rpc UpsertProjectGroups (ProjectMembersRequest) -> (ProjectMembersResponse) /com.tarvos.access.v1.project.ProjectResource/UpsertProjectGroups
  rpc RemoveProjectGroups (ProjectMembersRemoveRequest) -> (ProjectMembersResponse) /com.tarvos.access.v1.project.ProjectResource/RemoveProjectGroups
  rpc EditProjectAttributes (EditProjectAttributesRequest) -> (EditProjectResponse) /com.tarvos.access.v1.project.ProjectResource/EditProjectAttributes
  rpc DeleteProject (DeleteProjectRequest) -> (DeleteProjectResponse) /com.tarvos.access.v1.project.ProjectResource/DeleteProject
  rpc GetProjects (GetProjectsRequest) -> (stream ProjectsModel) /com.tarvos.access.v1.project.ProjectResource/GetProjects
  rpc IsProjectMember (IsMemberRequest) -> (IsMemberResponse) /com.tarvos.access.v1.project.ProjectResource/IsProjectMember
  rpc UpsertProjectResources (EditProjectResourcesRequest) -> (EditProjectResourcesResponse) /com.tarvos.access.v1.project.ProjectResource/UpsertProjectResources
  rpc MoveProjectResource (MoveProjectsResourcesRequest) -> (MoveProjectResourceResponse) /com.tarvos.access.v1.project.ProjectResource/MoveProjectResource
  rpc ShareProjectResource (ShareProjectsResourcesRequest) -> (ShareProjectResourceResponse) /com.tarvos.access.v1.project.ProjectResource/ShareProjectResource
  rpc RemoveProjectResources (RemoveProjectResourcesRequest) -> (RemoveProjectResourcesResponse) /com.tarvos.access.v1.project.ProjectResource/RemoveProjectResources
  rpc CreateProjectRole (ProjectRole) -> (CreateProjectRoleResponse) /com.tarvos.access.v1.project.ProjectResource/CreateProjectRole
  rpc EditProjectRole (ProjectRole) -> (EditProjectRoleResponse) /com.tarvos.access.v1.project.ProjectResource/EditProjectRole
  rpc DeleteProjectRole (DeleteProjectRoleRequest) -> (DeleteProjectRoleResponse) /com.tarvos.access.v1.project.ProjectResource/DeleteProjectRole
  rpc GetProjectRoles (GetProjectRolesRequest) -> (com.tarvos.access.v1.role.RolesModel) /com.tarvos.access.v1.project.ProjectResource/GetProjectRoles
  rpc OnProjectsAffected (OnProjectsAffectedRequest) -> (stream AffectedProjectsResponse) /com.tarvos.access.v1.project.ProjectResource/OnProjectsAffected
  rpc OnProjectsUpdate (stream OnProjectsAffectedRequest) -> (stream AffectedProjectsResponse) /com.tarvos.access.v1.project.ProjectResource/OnProjectsUpdate
  rpc GetUserContextProjects (GetUserContextProjectsRequest) -> (stream GetUserContextProjectsResponse) /com.tarvos.access.v1.project.ProjectResource/GetUserContextProjects
)"},

{"serviceregistry.proto", [] { return v1::serviceregistry::ServiceInfo::descriptor()->file(); },
 4, 0, 1, R"(file serviceregistry.proto
package com.tarvos.access.v1.serviceregistry
syntax proto3
enum [0] ServiceState
  SERVICE_STATE_UNSPECIFIED = 0
  HEALTHY = 1
  SHUTTING_DOWN = 2
  UNHEALTHY = 3
  UNHEALTHY_PEER = 4
message [0] HeartbeatInfo
  1 services msg:ServiceInfo repeated
message [1] ServiceInfo
  1 service_id string json=serviceId
  2 node_id string json=nodeId
  3 ip string
  4 state enum:ServiceState
  5 endpoints msg:Endpoint repeated
  6 last_heartbeat int64 json=lastHeartbeat
  7 router_id string json=routerId
message [2] Endpoint
  1 port int32
  2 secure bool
  3 paths string repeated
message [3] SendHeartbeatResponse
  1 message string
service com.tarvos.access.v1.serviceregistry.ServiceRegistryResource
  rpc SendHeartbeat (stream HeartbeatInfo) -> (SendHeartbeatResponse) /com.tarvos.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat
)"},
};
// clang-format on

TEST(DescriptorTest, GeneratedFilesMatchTheGoldenListing) {
  for (const GoldenFile& golden : kGolden) {
    SCOPED_TRACE(golden.name);
    const pb::FileDescriptor* file = golden.generated();
    EXPECT_EQ(DescriptorListing(*file), golden.listing);
  }
}

TEST(DescriptorTest, CountsPerFile) {
  int oneofs = 0;
  for (const GoldenFile& golden : kGolden) {
    SCOPED_TRACE(golden.name);
    const pb::FileDescriptor* file = golden.generated();
    int nested = 0;
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* m = file->message_type(i);
      nested += m->nested_type_count();
      enums += m->enum_type_count();
      oneofs += m->real_oneof_decl_count();
      for (int j = 0; j < m->nested_type_count(); ++j) {
        EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
      }
    }
    EXPECT_EQ(file->message_type_count(), golden.messages);
    EXPECT_EQ(nested, golden.map_entries);
    EXPECT_EQ(enums, golden.enums);
    EXPECT_EQ(file->service_count(), 1);
  }
  EXPECT_EQ(oneofs, 7);
}

// Peers know the files by their bare names: a folder in the name would be a different file.
TEST(DescriptorTest, FilesAreRegisteredUnderBareNames) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const GoldenFile& golden : kGolden) {
    SCOPED_TRACE(golden.name);
    EXPECT_EQ(pool->FindFileByName(golden.name), golden.generated());
  }
  EXPECT_EQ(pool->FindFileByName("project/project.proto"), nullptr);
  EXPECT_EQ(pool->FindFileByName("access/contracts/project/role.proto"), nullptr);
  EXPECT_NE(pool->FindServiceByName("com.tarvos.access.v1.config.PlatformConfigResource"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("com.tarvos.access.v1.project.ProjectModel.RolesEntry"),
            nullptr);
}

}  // namespace
}  // namespace access_contracts
