#include "p2p/client/service/docker/service.h"

#include <optional>

#include "p2p/client/service/docker/semver.h"

namespace p2p::client::service::docker {
namespace {

class service final : public Service {
 public:
  explicit service(const p2p::common::bundles::ReleaseBundleMap& map) : releaseBundleMap(map) {}

  std::string ReleaseBundleLatest(std::string_view image) const override {
    std::optional<SemVer> best;
    for (const auto& bundle : releaseBundleMap.GetBundlesSnapshot()) {
      if (!bundle) continue;
      for (const auto& file : bundle->BundleFiles) {
        std::string_view rest = file.RepoPath;
        if (rest.substr(0, image.size()) != image) continue;
        rest.remove_prefix(image.size());
        if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        auto version = ParseSemVer(rest.substr(0, slash));
        if (version && (!best || ComparePrecedence(*version, *best) > 0)) best = std::move(version);
      }
    }
    return best ? best->String() : "0.0.0";
  }

 private:
  const p2p::common::bundles::ReleaseBundleMap& releaseBundleMap;
};

}  // namespace

ServicePtr NewService(const p2p::common::bundles::ReleaseBundleMap& releaseBundleMap) {
  return std::make_shared<service>(releaseBundleMap);
}

}  // namespace p2p::client::service::docker
