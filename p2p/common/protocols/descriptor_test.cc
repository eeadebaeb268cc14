// The generated descriptor pool of the peer network's schemas against a golden listing written
// from the protocol's tables (not from the schema files): per file its name, package and imports;
// per message, at its index, every field's number, name, type, label, JSON name and deprecated
// mark; per enum its values; per service its methods in order with their types, streaming and
// wire paths.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "access/contracts/testing/descriptor_listing.h"
#include "p2p/common/protocols/file_consumer.pb.h"
#include "p2p/common/protocols/file_provider.pb.h"
#include "p2p/common/protocols/peer_join.pb.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/proxy.pb.h"
#include "p2p/common/protocols/random_file_provider.pb.h"
#include "p2p/common/protocols/report_usage.pb.h"
#include "p2p/common/protocols/root_certificate.pb.h"
#include "p2p/common/protocols/tracker_peer_tracking.pb.h"

namespace p2p::common::protocols {
namespace {

namespace pb = google::protobuf;
namespace v1 = com::tarvos::p2p::v1;

struct GoldenFile {
  const char* name;
  const pb::FileDescriptor* (*generated)();
  const char* listing;
};

// clang-format off
const GoldenFile kGolden[] = {
{"file_provider.proto", [] { return v1::client::Meta::descriptor()->file(); },
R"(file file_provider.proto
package com.tarvos.p2p.v1.client
syntax proto3
import google/protobuf/wrappers.proto
message [0] GetMetaInfoRequest
  1 filename string
message [1] GetMetaInfoResponse
  1 pieces msg:Meta repeated
  2 checksum bytes
message [2] Meta
  1 pos int32
  2 checksum bytes
  3 size msg:google.protobuf.Int32Value
message [3] GetPieceRequest
  1 filename string
  2 pieceNumber int32
message [4] GetPieceResponse
  1 data bytes
service com.tarvos.p2p.v1.client.ProviderResource
  rpc GetMetaInfo (GetMetaInfoRequest) -> (GetMetaInfoResponse) /com.tarvos.p2p.v1.client.ProviderResource/GetMetaInfo
  rpc GetPiece (GetPieceRequest) -> (stream GetPieceResponse) /com.tarvos.p2p.v1.client.ProviderResource/GetPiece
)"},

{"file_consumer.proto", [] { return v1::client::DownloadRequest::descriptor()->file(); },
R"(file file_consumer.proto
package com.tarvos.p2p.v1.client
syntax proto3
message [0] DownloadRequest
  1 filename string
  2 target string
message [1] DownloadResponse
  1 data bytes
service com.tarvos.p2p.v1.client.ConsumerResource
  rpc Download (DownloadRequest) -> (stream DownloadResponse) /com.tarvos.p2p.v1.client.ConsumerResource/Download
)"},

{"random_file_provider.proto", [] { return v1::common::FilePieceRequest::descriptor()->file(); },
R"(file random_file_provider.proto
package com.tarvos.p2p.v1.common
syntax proto3
message [0] FilePieceRequest
  1 piece_number int32 json=pieceNumber
message [1] FilePieceResponse
  1 data bytes
message [2] TriggerRequest
  1 address string
message [3] TriggerResponse
service com.tarvos.p2p.v1.common.RandomFileProvider
  rpc DownloadPiece (FilePieceRequest) -> (stream FilePieceResponse) /com.tarvos.p2p.v1.common.RandomFileProvider/DownloadPiece
)"},

{"proxy.proto", [] { return v1::common::ProxyRequest::descriptor()->file(); },
R"(file proxy.proto
package com.tarvos.p2p.v1.common
syntax proto3
message [0] Header
  1 key string
  2 value string repeated
message [1] ProxyRequest
  1 method string
  2 uri string
  3 headers msg:Header repeated
  4 payload bytes
message [2] ProxyResponse
  1 statusCode int32
  2 headers msg:Header repeated
  3 payload bytes
service com.tarvos.p2p.v1.common.Resource
  rpc Proxy (ProxyRequest) -> (ProxyResponse) /com.tarvos.p2p.v1.common.Resource/Proxy
)"},

{"peer_tracking.proto", [] { return v1::tracker::RegisterPeerRequest::descriptor()->file(); },
R"(file peer_tracking.proto
package com.tarvos.p2p.v1.tracker
syntax proto3
enum [0] State
  PENDING = 0
  INPROGRESS = 1
  DONE = 2
enum [23,0] PeerInfo.Type
  UNKNOWN = 0
  DOWNLOADER = 1
  SEEDER = 2
  TRACKER = 3
message [0] RegisterPeerRequest
  1 client_url string json=clientUrl
  2 files msg:File repeated
  3 download_limit int32 json=downloadLimit
  4 upload_limit int32 json=uploadLimit
  5 cache_max_files int32 json=cacheMaxFiles deprecated
  6 cache_max_bytes int64 json=cacheMaxBytes deprecated
  7 version string
  8 self_group string json=selfGroup
  9 parent_group string json=parentGroup
  10 timestamp int64
message [1] RegisterPeerResponse
  1 peer_config msg:PeerConfig json=peerConfig
  2 topology msg:ConnectionDetails
message [2] ConnectionDetails
  1 trackers msg:TrackerGroup repeated
  2 self_group msg:PeerGroup json=selfGroup
message [3] TrackerGroup
  1 urls string repeated
  2 group_name string json=groupName
message [4] PeerGroup
  1 urls string repeated
message [5] PeerConfig
  1 revision int64
  2 bytes bytes
message [6] PeerAvailableRequest
  1 peer_url string json=peerUrl
  2 peer_config_revision int64 json=peerConfigRevision
  3 parent_url string json=parentUrl
  4 children_peers_availability msg:PeerAvailability repeated json=childrenPeersAvailability
  5 timestamp int64
  6 statuses msg:PeerDistributionStatus repeated
message [7] PeerAvailability
  1 peer_url string json=peerUrl
  2 last_seen int64 json=lastSeen
  3 group string
  4 parent_group string json=parentGroup
  5 parent_url string json=parentUrl
  6 files msg:File repeated
message [8] PeerAvailableResponse
  1 test_descriptor msg:PeerNetworkInspectDescriptor json=testDescriptor
  2 peer_config msg:PeerConfig json=peerConfig
  3 trackers msg:TrackerGroup repeated
  4 peers_availability msg:PeerAvailability repeated json=peersAvailability
  5 opaque_release_bundles msg:OpaqueReleaseBundle repeated json=opaqueReleaseBundles
message [9] ReleaseBundle
  1 id string
  2 name string
  3 version string
  4 token string
  5 groups string repeated
  6 bundle_files msg:ReleaseArtifacts repeated json=bundleFiles
  7 action int32
message [10] OpaqueReleaseBundle
  1 id string
  2 action int32
  3 token string
  4 file_download_tokens string repeated json=fileDownloadTokens
  5 groups string repeated
message [11] DistributionTree
  1 group_name string json=groupName
  2 children msg:DistributionTree repeated
message [12] ReleaseArtifacts
  1 repo_path string json=repoPath
  2 checksum string
  3 download_token string json=downloadToken
message [13] PeerUnavailableRequest
  1 peer_url string json=peerUrl
  2 timestamp int64
message [14] PeerUnavailableResponse
message [15] PeerNetworkInspectDescriptor
  1 name string
  2 test_token string json=testToken
  3 file_size_in_mb int32 json=fileSizeInMb
  4 serving_peers string repeated json=servingPeers
  5 peers_should_persist_test_file bool json=peersShouldPersistTestFile
  6 time_to_start int64 json=timeToStart
  7 filepath string
  8 delete_file bool json=deleteFile
message [16] Status
  1 state enum:State
  2 file_list string repeated json=fileList
  3 reported_files_count int64 json=reportedFilesCount
  4 bundle_descriptor msg:ReleaseBundle json=bundleDescriptor
message [17] PeerDistributionStatus
  1 peer_url string json=peerUrl
  2 statuses msg:Status repeated
message [18] File
  1 filename string
  2 bitfield bytes
  3 size int64
  4 checksum bytes
  5 package_type string json=packageType
  6 finished bool
message [19] GetPeersInfoRequest
  1 client_url string json=clientUrl
  2 filename string
  3 checksum bytes
message [20] GetPeersInfoResponse
  1 peers msg:PeerInfo repeated
  2 size int64
  3 checksum bytes
message [21] GetMorePeersRequest
  1 client_url string json=clientUrl
  2 filename string
  3 checksum bytes
message [22] GetMorePeersResponse
  1 peers msg:PeerInfo repeated
message [23] PeerInfo
  1 client_url string json=clientUrl
  2 bitfield bytes
  3 peer_type enum:PeerInfo.Type json=peerType
  4 peer_id string json=peerId
  5 last_seen int64 json=lastSeen
message [24] ReportPieceRequest
  1 peer_url string json=peerUrl
  2 checksum bytes
  3 filename string
  4 piece_number int32 json=pieceNumber
  5 package_type string json=packageType
  6 timestamp int64
message [25] ReportPieceResponse
message [26] ReportFileRequest
  1 peer_url string json=peerUrl
  2 filename string
  3 bitfield bytes
  4 size int64
  5 checksum bytes
  6 timestamp int64
message [27] ReportFileResponse
message [28] ReportDeletedFileRequest
  1 peer_url string json=peerUrl
  2 filename string
  3 timestamp int64
message [29] ReportDeletedFileResponse
service com.tarvos.p2p.v1.tracker.PeerTrackingResource
  rpc RegisterPeer (RegisterPeerRequest) -> (RegisterPeerResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/RegisterPeer
  rpc PeerAvailable (PeerAvailableRequest) -> (PeerAvailableResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/PeerAvailable
  rpc PeerUnavailable (PeerUnavailableRequest) -> (PeerUnavailableResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/PeerUnavailable
  rpc PeersInfo (GetPeersInfoRequest) -> (GetPeersInfoResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/PeersInfo
  rpc MorePeers (GetMorePeersRequest) -> (GetMorePeersResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/MorePeers
  rpc ReportPiece (ReportPieceRequest) -> (ReportPieceResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/ReportPiece
  rpc ReportFile (ReportFileRequest) -> (ReportFileResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/ReportFile
  rpc ReportDeletedFile (ReportDeletedFileRequest) -> (ReportDeletedFileResponse) /com.tarvos.p2p.v1.tracker.PeerTrackingResource/ReportDeletedFile
)"},

{"peer_join.proto", [] { return v1::tracker::ExchangeAuthRequest::descriptor()->file(); },
R"(file peer_join.proto
package com.tarvos.p2p.v1.tracker
syntax proto3
message [0] ExchangeAuthRequest
  1 join_token string json=joinToken
message [1] ExchangeAuthResponse
  1 access_token string json=accessToken
message [2] FindIpRequest
message [3] FindIpResponse
  1 ip string
message [4] SignCertificateRequest
  1 peer_certificate_token string json=peerCertificateToken
message [5] SignCertificateResponse
  1 signed_certificate_token string json=signedCertificateToken
service com.tarvos.p2p.v1.tracker.PeerJoinResource
  rpc SignCertificate (SignCertificateRequest) -> (SignCertificateResponse) /com.tarvos.p2p.v1.tracker.PeerJoinResource/SignCertificate
  rpc FindIp (FindIpRequest) -> (FindIpResponse) /com.tarvos.p2p.v1.tracker.PeerJoinResource/FindIp
  rpc ExchangeAuth (ExchangeAuthRequest) -> (ExchangeAuthResponse) /com.tarvos.p2p.v1.tracker.PeerJoinResource/ExchangeAuth
)"},

{"root_certificate.proto", [] { return v1::tracker::GetRootCertificateRequest::descriptor()->file(); },
R"(file root_certificate.proto
package com.tarvos.p2p.v1.tracker
syntax proto3
message [0] GetRootCertificateRequest
  1 approve_token string json=approveToken
message [1] GetRootCertificateResponse
  1 root_certificate string json=rootCertificate
service com.tarvos.p2p.v1.tracker.RootCertificateResource
  rpc GetRootCertificate (GetRootCertificateRequest) -> (GetRootCertificateResponse) /com.tarvos.p2p.v1.tracker.RootCertificateResource/GetRootCertificate
  rpc GetTokensCertificate (GetRootCertificateRequest) -> (GetRootCertificateResponse) /com.tarvos.p2p.v1.tracker.RootCertificateResource/GetTokensCertificate
)"},

{"tracker_peer_tracking.proto",
 [] { return v1::tracker::ReportTrackerPeerAvailableRequest::descriptor()->file(); },
R"(file tracker_peer_tracking.proto
package com.tarvos.p2p.v1.tracker
syntax proto3
message [0] ReportTrackerPeerAvailableRequest
  1 tracker_url string json=trackerUrl
  2 node_id string json=nodeId
message [1] ReportTrackerPeerAvailableResponse
service com.tarvos.p2p.v1.tracker.TrackerPeersResource
  rpc ReportTrackerPeerAvailable (ReportTrackerPeerAvailableRequest) -> (ReportTrackerPeerAvailableResponse) /com.tarvos.p2p.v1.tracker.TrackerPeersResource/ReportTrackerPeerAvailable
)"},

{"report_usage.proto", [] { return v1::tracker::ReportUsageRequest::descriptor()->file(); },
R"(file report_usage.proto
package com.tarvos.p2p.v1.tracker
syntax proto3
import google/protobuf/duration.proto
enum [0,0] ReportUsageRequest.Status
  UNKNOWN_STATUS = 0
  START = 1
  INPROGRESS = 2
  FINISHED = 3
  FAILED = 4
enum [0,1] ReportUsageRequest.Action
  UNKNOWN_ACTION = 0
  DOWNLOAD = 1
  DISTRIBUTE = 2
message [0] ReportUsageRequest
  1 path string
  2 downloaded_size int64 json=downloadedSize
  3 additional_size int64 json=additionalSize
  4 client_address string json=clientAddress
  5 peer_address string json=peerAddress
  6 download_id string json=downloadId
  7 status enum:ReportUsageRequest.Status
  8 action enum:ReportUsageRequest.Action
message [1] ReportUsageResponse
message [2] TestSummariesRequest
  1 test_name string json=testName
  2 source_peer_url string json=sourcePeerUrl
  3 summaries msg:TestSummary repeated
message [3] TestSummary
  1 target_peer_url string json=targetPeerUrl
  2 pieces_duration msg:google.protobuf.Duration repeated json=piecesDuration
  3 file_duration msg:google.protobuf.Duration json=fileDuration
  4 err string
message [4] TestSummariesResponse
service com.tarvos.p2p.v1.tracker.UsageResource
  rpc ReportUsage (ReportUsageRequest) -> (ReportUsageResponse) /com.tarvos.p2p.v1.tracker.UsageResource/ReportUsage
  rpc ReportTestSummaries (TestSummariesRequest) -> (TestSummariesResponse) /com.tarvos.p2p.v1.tracker.UsageResource/ReportTestSummaries
)"},
};
// clang-format on

// The pool knows every file by its bare name (peers and tracker nodes name them so), and the
// listing holds everything the schema defines, so extra or missing records show too.
TEST(DescriptorTest, GeneratedFilesMatchTheGoldenListing) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const GoldenFile& golden : kGolden) {
    SCOPED_TRACE(golden.name);
    const pb::FileDescriptor* file = pool->FindFileByName(golden.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file, golden.generated());
    EXPECT_EQ(access_contracts::DescriptorListing(*file), golden.listing);
  }
  EXPECT_EQ(pool->FindFileByName("p2p/common/protocols/peer_tracking.proto"), nullptr);
}

}  // namespace
}  // namespace p2p::common::protocols
