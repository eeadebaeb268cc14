#include "p2p/tracker/service/topology/status.h"

#include <algorithm>

namespace p2p::tracker::service::topology {
namespace {

using p2p::common::bundles::Action;
using p2p::common::bundles::State;

int stateNumber(State state) { return static_cast<int>(state); }

FileSet unreportedFiles(const InternalBundleDescriptorPtr& descriptor) {
  FileSet files;
  if (!descriptor) return files;
  for (const auto& f : descriptor->BundleFiles) files[f.RepoPath] = false;
  return files;
}

}  // namespace

Status::Status(State state, FileSet filesSet, int reportedFilesCount,
               InternalBundleDescriptorPtr bundleDescriptor)
    : state_(state),
      filesSet_(std::move(filesSet)),
      reportedFilesCount_(reportedFilesCount),
      bundleDescriptor_(std::move(bundleDescriptor)) {}

void Status::UpdateDescriptor(InternalBundleDescriptorPtr descriptor) {
  std::lock_guard lock(lock_);
  bundleDescriptor_ = std::move(descriptor);
}

State Status::GetState() const {
  std::lock_guard lock(lock_);
  return state_;
}

InternalBundleDescriptorPtr Status::GetDescriptor() const {
  std::lock_guard lock(lock_);
  return bundleDescriptor_;
}

bool* Status::bundleFileFlag(std::string_view path) {
  if (!bundleDescriptor_ || !BundleContainsFile(bundleDescriptor_->BundleFiles, path)) {
    return nullptr;
  }
  auto it = filesSet_.find(std::string(path));
  return it == filesSet_.end() ? nullptr : &it->second;
}

StatusDto Status::ToDto() const {
  std::lock_guard lock(lock_);
  return StatusDto{state_, filesSet_, reportedFilesCount_, bundleDescriptor_};
}

StatusPtr NewStatus(State state, InternalBundleDescriptorPtr descriptor) {
  FileSet files = unreportedFiles(descriptor);
  return std::make_shared<Status>(state, std::move(files), 0, std::move(descriptor));
}

StatusPtr NewStatusWithData(State state, InternalBundleDescriptorPtr descriptor,
                            const std::vector<std::string>& paths, int reportedFilesCount) {
  FileSet files = unreportedFiles(descriptor);
  for (const auto& p : paths) files[p] = true;
  return std::make_shared<Status>(state, std::move(files), reportedFilesCount,
                                  std::move(descriptor));
}

bool BundleContainsFile(const std::vector<ReleaseArtifact>& files, std::string_view path) {
  return std::any_of(files.begin(), files.end(),
                     [&](const ReleaseArtifact& f) { return f.RepoPath == path; });
}

StatusSet::StatusSet(commons::log::LoggerPtr logger, std::string peerUrl)
    : logger_(std::move(logger)), peerUrl_(std::move(peerUrl)) {}

bool StatusSet::Add(StatusPtr status) {
  auto descriptor = status ? status->GetDescriptor() : nullptr;
  if (!descriptor) return false;
  bool stored = false;
  statuses_.LoadOrStore(descriptor->Id, std::move(status), &stored);
  return stored;
}

std::vector<InternalBundleDescriptorPtr> StatusSet::GetOngoingBundleDescriptors() const {
  std::vector<InternalBundleDescriptorPtr> ongoing;
  statuses_.Range([&](const std::string&, const StatusPtr& s) {
    std::lock_guard lock(s->lock_);
    const auto& d = s->bundleDescriptor_;
    if (!d) return true;
    if ((d->Action == Action::Add && s->state_ != State::Done) ||
        (d->Action == Action::Delete && s->state_ != State::Unknown)) {
      ongoing.push_back(d);
    }
    return true;
  });
  return ongoing;
}

std::pair<State, bool> StatusSet::GetStateIfExists(const std::string& bundleId) const {
  auto s = statuses_.Load(bundleId);
  if (!s) return {static_cast<State>(-1), false};
  return {(*s)->GetState(), true};
}

std::vector<StatusDto> StatusSet::GetStatusDto() const {
  std::vector<StatusDto> out;
  statuses_.Range([&](const std::string&, const StatusPtr& s) {
    out.push_back(s->ToDto());
    return true;
  });
  return out;
}

void StatusSet::UpdateDescriptor(const InternalBundleDescriptorPtr& descriptor) {
  if (!descriptor) return;
  if (auto s = statuses_.Load(descriptor->Id)) (*s)->UpdateDescriptor(descriptor);
}

void StatusSet::UpdateFileAdded(const commons::Context& ctx, std::string_view path) {
  const std::string key(path);
  statuses_.Range([&](const std::string&, const StatusPtr& s) {
    std::lock_guard lock(s->lock_);
    bool* reported = s->bundleFileFlag(path);
    if (reported == nullptr || *reported) return true;
    const auto& d = s->bundleDescriptor_;
    *reported = true;
    s->reportedFilesCount_++;
    logger_->Debugfc(ctx, "Updated file %s added for RB %v and peer %s", key, d->Id, peerUrl_);
    if (s->reportedFilesCount_ == static_cast<int>(s->filesSet_.size())) {
      const State previous = s->state_;
      s->state_ = State::Done;
      logger_->Infofc(ctx, "Moved RB %v to state %v -> %v for peer %s after adding file %s", d->Id,
                      stateNumber(previous), stateNumber(s->state_), peerUrl_, key);
    } else if (s->state_ == State::Pending) {
      s->state_ = State::Inprogress;
    }
    return true;
  });
}

void StatusSet::UpdateFileDeleted(const commons::Context& ctx, std::string_view path) {
  const std::string key(path);
  statuses_.Range([&](const std::string&, const StatusPtr& s) {
    std::lock_guard lock(s->lock_);
    bool* reported = s->bundleFileFlag(path);
    if (reported == nullptr || !*reported) return true;
    const auto& d = s->bundleDescriptor_;
    *reported = false;
    s->reportedFilesCount_--;
    logger_->Debugfc(ctx, "Updated file %s deleted for RB %v and peer %s", key, d->Id, peerUrl_);
    if (s->reportedFilesCount_ == 0) {
      const State previous = s->state_;
      s->state_ = State::Unknown;
      logger_->Infofc(ctx, "Moved RB %v to state %v -> %v for peer %s after deleting file %s",
                      d->Id, stateNumber(previous), stateNumber(s->state_), peerUrl_, key);
    }
    return true;
  });
}

}  // namespace p2p::tracker::service::topology
