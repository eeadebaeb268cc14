#include "access/client/models/service_id.h"

#include <algorithm>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::models {
namespace {

// ^[a-zA-Z0-9_-]+$
bool Allowed(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

commons::Result<ServiceId> Parse(std::string_view text) {
  using commons::Errorf;
  using commons::kinds::kInvalidArgument;
  auto parts = commons::stringutil::Split(text, "@");
  if (parts.size() != 2) {
    return commons::Unexpected(Errorf(kInvalidArgument, "invalid service id format: '%s'", text));
  }
  if (!Allowed(parts[0])) {
    return commons::Unexpected(Errorf(kInvalidArgument, "invalid service type: '%s'", parts[0]));
  }
  if (!Allowed(parts[1])) {
    return commons::Unexpected(
        Errorf(kInvalidArgument, "invalid service instance id: '%s'", parts[1]));
  }
  return ServiceId{std::move(parts[0]), std::move(parts[1])};
}

}  // namespace access_client::models
