// Semantic versions by Semantic Versioning 2.0.0, strictly: MAJOR.MINOR.PATCH as numbers without
// leading zeros, an optional "-" pre-release of dot-separated identifiers (numeric ones without
// leading zeros), an optional "+" build metadata; no "v" prefix, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::client::service::docker {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // ignored by precedence

  // The version as it was written.
  std::string String() const;
};

std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0 or >0 by precedence (build metadata ignored).
int ComparePrecedence(const SemVer& a, const SemVer& b);

}  // namespace p2p::client::service::docker
