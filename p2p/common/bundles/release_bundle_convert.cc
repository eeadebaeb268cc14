#include "p2p/common/bundles/release_bundle_convert.h"

#include "commons/base/format.h"

namespace p2p::common::bundles {

namespace {

// The download token of every file, in file order.
std::vector<std::string> FilterFileTokens(const std::vector<ReleaseArtifact>& files) {
  std::vector<std::string> tokens;
  tokens.reserve(files.size());
  for (const auto& f : files) tokens.push_back(f.DownloadToken);
  return tokens;
}

}  // namespace

std::vector<tracker_pb::OpaqueReleaseBundle> ConvertReleaseBundles(
    const std::vector<InternalBundleDescriptorPtr>& bundles) {
  std::vector<tracker_pb::OpaqueReleaseBundle> out;
  out.reserve(bundles.size());
  for (const auto& b : bundles) {
    if (!b) continue;
    auto& m = out.emplace_back();
    m.set_id(b->Id);
    m.set_action(static_cast<int32_t>(b->Action));
    m.set_token(b->Token);
    for (auto& t : FilterFileTokens(b->BundleFiles)) m.add_file_download_tokens(std::move(t));
    for (const auto& g : b->Groups) m.add_groups(g);
  }
  return out;
}

tracker_pb::ReleaseBundle ConvertBundle(const InternalBundleDescriptor& bundle) {
  tracker_pb::ReleaseBundle m;
  m.set_id(bundle.Id);
  m.set_name(bundle.BundleName);
  m.set_version(bundle.BundleVersion);
  m.set_token(bundle.Token);
  for (const auto& g : bundle.Groups) m.add_groups(g);
  for (auto& f : ConvertBundleFiles(bundle.BundleFiles)) *m.add_bundle_files() = std::move(f);
  m.set_action(static_cast<int32_t>(bundle.Action));
  return m;
}

std::vector<tracker_pb::ReleaseArtifacts> ConvertBundleFiles(
    const std::vector<ReleaseArtifact>& files) {
  std::vector<tracker_pb::ReleaseArtifacts> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto& m = out.emplace_back();
    m.set_repo_path(f.RepoPath);
    m.set_checksum(f.Checksum);
    m.set_download_token(f.DownloadToken);
  }
  return out;
}

std::vector<ReleaseArtifact> ConvertBundleFilesToInternal(
    const google::protobuf::RepeatedPtrField<tracker_pb::ReleaseArtifacts>& files) {
  std::vector<ReleaseArtifact> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back({f.repo_path(), f.checksum(), f.download_token()});
  return out;
}

InternalBundleDescriptorPtr ConvertBundleToInternal(const tracker_pb::ReleaseBundle* bundle) {
  if (bundle == nullptr) return nullptr;
  return NewInternalBundleDescriptor(
      bundle->name(), bundle->version(), ConvertBundleFilesToInternal(bundle->bundle_files()),
      std::vector<std::string>(bundle->groups().begin(), bundle->groups().end()), bundle->token(),
      static_cast<Action>(bundle->action()));
}

commons::Result<InternalBundleDescriptorPtr> ConvertFromModelToDescriptor(
    const tracker_pb::OpaqueReleaseBundle& bundle, const KidToKeyMap& kidToKeyMap,
    const VerifyFunc& verify) {
  auto model = verify(kidToKeyMap, bundle.token());
  if (!model) {
    const commons::Error& cause = model.error();
    return commons::Unexpected(commons::Errorf(
        cause.kind(), "Release bundle token verification failed for %s: %w", bundle.id(), cause));
  }
  const auto& tokens = bundle.file_download_tokens();
  if (static_cast<size_t>(tokens.size()) != model->Artifacts.size()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument,
                        "file tokens count %d doesn't match files count %d of bundle name: %s",
                        tokens.size(), model->Artifacts.size(), model->Name));
  }
  std::vector<ReleaseArtifact> files;
  files.reserve(model->Artifacts.size());
  for (size_t i = 0; i < model->Artifacts.size(); ++i) {
    const auto& a = model->Artifacts[i];
    files.push_back({a.RepoPath, a.Checksum, tokens[static_cast<int>(i)]});
  }
  return NewInternalBundleDescriptor(
      model->Name, model->Version, std::move(files),
      std::vector<std::string>(bundle.groups().begin(), bundle.groups().end()), bundle.token(),
      static_cast<Action>(bundle.action()));
}

}  // namespace p2p::common::bundles
