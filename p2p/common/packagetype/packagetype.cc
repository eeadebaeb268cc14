#include "p2p/common/packagetype/packagetype.h"

#include <any>
#include <utility>

namespace p2p::common::packagetype {
namespace {

// Holds a value no other component can name.
struct Key {
  PackageType type;
};
constexpr const char* kKey = "p2p.common.packagetype";

}  // namespace

commons::Context NewContext(const commons::Context& ctx, PackageType type) {
  return commons::WithValue(ctx, kKey, Key{std::move(type)});
}

PackageType FromContext(const commons::Context& ctx, commons::log::TraceLogger& logger) {
  if (const std::any* v = ctx.Value(kKey); v != nullptr) {
    if (const Key* k = std::any_cast<Key>(v)) return k->type;
  }
  logger.Tracefc(ctx, "Could not find package type in context -> using %v", kGeneric);
  return kGeneric;
}

std::vector<PackageType> GetPackageTypes() { return {kGeneric, kDocker}; }

}  // namespace p2p::common::packagetype
