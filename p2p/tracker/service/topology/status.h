// How far each announced release bundle has got at one peer: one Status per bundle, moved through
// the distribution states as the peer reports files added and deleted.
//
//   Pending --first bundle file--> Inprogress --every file of the set--> Done
//   any --file deleted, reported count back to 0--> Unknown
//
// Only files of the bundle count, each once. Served is never set here; it arrives only in
// statuses built from a lean tracker's report (NewStatusWithData).
//
// Thread safety: every operation may run from any task. Each Status has its own lock, taken for
// every read or change; a StatusSet's map is concurrent. These locks come last in the tracker's
// lock order (after the registry's and a peer's), and nothing here takes another lock while
// holding a Status lock, except the logger's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/tracker/service/peer/concurrent_map.h"

namespace p2p::tracker::service::topology {

using p2p::common::bundles::InternalBundleDescriptorPtr;
using p2p::common::bundles::ReleaseArtifact;

// File path to whether the peer has reported it.
using FileSet = std::map<std::string, bool>;

// A copy of one Status, taken under its lock.
struct StatusDto {
  p2p::common::bundles::State State = p2p::common::bundles::State::Unknown;
  FileSet FilesSet{};
  int ReportedFilesCount = 0;
  InternalBundleDescriptorPtr BundleDescriptor{};
};

struct PeerStatusDto {
  std::string PeerUrl{};
  std::vector<StatusDto> Statuses{};
};

class Status {
 public:
  Status(p2p::common::bundles::State state, FileSet filesSet, int reportedFilesCount,
         InternalBundleDescriptorPtr bundleDescriptor);

  // Swaps the descriptor; state, files and count stay.
  void UpdateDescriptor(InternalBundleDescriptorPtr descriptor);

  p2p::common::bundles::State GetState() const;
  InternalBundleDescriptorPtr GetDescriptor() const;
  StatusDto ToDto() const;

 private:
  friend class StatusSet;

  // The reported flag of a bundle file in the set, or null; under lock_.
  bool* bundleFileFlag(std::string_view path);

  mutable std::mutex lock_;
  p2p::common::bundles::State state_;
  FileSet filesSet_;
  int reportedFilesCount_;
  InternalBundleDescriptorPtr bundleDescriptor_;
};
using StatusPtr = std::shared_ptr<Status>;

// Every bundle file unreported, count 0.
StatusPtr NewStatus(p2p::common::bundles::State state, InternalBundleDescriptorPtr descriptor);
// As NewStatus, then every listed path marked reported (a path outside the bundle joins the set)
// and the given count.
StatusPtr NewStatusWithData(p2p::common::bundles::State state,
                            InternalBundleDescriptorPtr descriptor,
                            const std::vector<std::string>& paths, int reportedFilesCount);
// Whether some file's RepoPath is the path.
bool BundleContainsFile(const std::vector<ReleaseArtifact>& files, std::string_view path);

class StatusSet {
 public:
  // `logger` is the distribution service's.
  StatusSet(commons::log::LoggerPtr logger, std::string peerUrl);

  const std::string& PeerUrl() const { return peerUrl_; }

  // Stores the status under its descriptor's Id unless one is there; true when stored.
  bool Add(StatusPtr status);
  // Add with action add and state not Done, or delete and state not Unknown.
  std::vector<InternalBundleDescriptorPtr> GetOngoingBundleDescriptors() const;
  // The state and true; State(-1) and false for a bundle the peer never received.
  std::pair<p2p::common::bundles::State, bool> GetStateIfExists(const std::string& bundleId) const;
  std::vector<StatusDto> GetStatusDto() const;
  // Swaps the descriptor of the status with the descriptor's Id, if there is one.
  void UpdateDescriptor(const InternalBundleDescriptorPtr& descriptor);
  void UpdateFileAdded(const commons::Context& ctx, std::string_view path);
  void UpdateFileDeleted(const commons::Context& ctx, std::string_view path);

 private:
  p2p::tracker::service::peer::ConcurrentMap<StatusPtr> statuses_;
  commons::log::LoggerPtr logger_;
  std::string peerUrl_;
};
using StatusSetPtr = std::shared_ptr<StatusSet>;

}  // namespace p2p::tracker::service::topology
