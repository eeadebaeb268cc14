// The Depotry connection settings of ferrant, read from the connection file "ferrant.depotry.yaml"
// in the service's etc folder: Depotry's base URL, the access token ferrant presents to it (a
// secret: never logged) and Depotry's node id.
//
// Thread safety: the getters and Reload may be called from any thread at once. One reader/writer
// lock guards the three values; Reload replaces them together, so a reader sees either all old or
// all new values. Load runs once, while the object is built, before any other task sees it.
#pragma once

#include <memory>
#include <string>

#include "commons/base/error.h"

namespace ferrant::config {

class DepoConfig {
 public:
  virtual ~DepoConfig() = default;

  virtual std::string GetAccessToken() const = 0;
  virtual std::string GetBaseUrl() const = 0;
  virtual std::string GetNodeId() const = 0;
  // Reads the file, waiting until it exists; a file that cannot be read or decoded ends the
  // process (start-up only).
  virtual commons::Status Load() = 0;
  // Reads the file again without waiting. On failure the old values stay in force and the error
  // is returned; on success all three values are replaced at once.
  virtual commons::Status Reload() = 0;
};

using DepoConfigPtr = std::unique_ptr<DepoConfig>;

// Records the path and loads the file (waiting for it; fatal when it cannot be read or decoded).
DepoConfigPtr NewFileBasedDepoConfig(std::string path);

}  // namespace ferrant::config
