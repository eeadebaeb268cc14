// Service ids: a service type and an instance id, written "<type>@<instance id>". Pure values and
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace access_client::models {

struct ServiceId {
  std::string ServiceType;
  std::string InstanceId;

  const std::string& GetServiceType() const { return ServiceType; }
  const std::string& GetInstanceId() const { return InstanceId; }
  // Type, "@", instance id, joined without checks.
  std::string GetFormatName() const { return ServiceType + "@" + InstanceId; }

  bool operator==(const ServiceId&) const = default;
};

// Exactly one "@", and both parts one or more of [a-zA-Z0-9_-]. Errors (kinds::kInvalidArgument):
// "invalid service id format: '<text>'", "invalid service type: '<type>'", "invalid service
// instance id: '<instance id>'".
commons::Result<ServiceId> Parse(std::string_view text);

}  // namespace access_client::models
