// The access client's agent text and the version record a joining service adds to it. Pure
// values, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace access_client::models {

inline constexpr std::string_view kClientProduct = "tarvos-access-client";
inline constexpr std::string_view kClientVersion = "4.0.0";

// "tarvos-access-client/4.0.0": the User-Agent of every request of the access client that sets one.
std::string AgentText();

struct ServiceVersion {
  std::string Name;
  std::string Version;
  std::string Revision;

  // Name, "/", Version, a blank, Revision.
  std::string GetFormattedUserAgent() const { return Name + "/" + Version + " " + Revision; }
};

}  // namespace access_client::models
