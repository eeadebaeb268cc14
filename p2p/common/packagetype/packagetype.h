// Which kind of package a request concerns, carried in a request context. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger.h"

namespace p2p::common::packagetype {

using PackageType = std::string;

inline const PackageType kGeneric = "Generic";
inline const PackageType kDocker = "Docker";

// A child of `ctx` that carries `type` (replacing any the parent carried).
commons::Context NewContext(const commons::Context& ctx, PackageType type);
// The package type the context carries; "Generic", traced, when it carries none.
PackageType FromContext(const commons::Context& ctx, commons::log::TraceLogger& logger);
// A new list of the known package types, "Generic" then "Docker".
std::vector<PackageType> GetPackageTypes();

}  // namespace p2p::common::packagetype
