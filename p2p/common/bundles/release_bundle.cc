#include "p2p/common/bundles/release_bundle.h"

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "p2p/common/bundles/release_bundle_json.h"

namespace p2p::common::bundles {

std::string String(Action action) {
  switch (action) {
    case Action::Add:
      return "Add";
    case Action::Delete:
      return "Delete";
  }
  return commons::Sprintf("Unknown Action: %d", static_cast<int32_t>(action));
}

std::string ReleaseBundleModel::GetOrCalculateId() const {
  if (!Id.empty()) return Id;
  return commons::Sprintf("%s:%s", Name, Version);
}

commons::Result<ReleaseBundleModel> DecodeReleaseBundleModel(const nlohmann::json& payload) {
  if (!payload.is_object()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "payload is not a JSON object"));
  }
  try {
    return payload.get<ReleaseBundleModel>();
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument, "%s", e.what()));
  }
}

std::string EncodeReleaseBundleModel(const ReleaseBundleModel& model) {
  return nlohmann::ordered_json(model).dump();
}

InternalBundleDescriptorPtr NewInternalBundleDescriptor(std::string bundleName,
                                                        std::string bundleVersion,
                                                        std::vector<ReleaseArtifact> files,
                                                        std::vector<std::string> groups,
                                                        std::string token, Action action) {
  auto d = std::make_shared<InternalBundleDescriptor>();
  d->Id = commons::Sprintf("%s:%s", bundleName, bundleVersion);
  d->BundleName = std::move(bundleName);
  d->BundleVersion = std::move(bundleVersion);
  d->BundleFiles = std::move(files);
  d->Groups = std::move(groups);
  d->Token = std::move(token);
  d->Action = action;
  return d;
}

namespace {

void AppendNode(const GroupNode& node, int level, std::string& out) {
  out += commons::Sprintf("%s@%d:{", node.GroupName, level);
  bool first = true;
  for (const auto& child : node.Children) {
    if (!child) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendNode(*child, level + 1, out);
  }
  out.push_back('}');
}

}  // namespace

std::string GroupNode::String() const {
  std::string out;
  AppendNode(*this, 0, out);
  return out;
}

}  // namespace p2p::common::bundles
