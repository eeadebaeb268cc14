// A docker registry (the Debian package docker-registry, "docker-registry serve <config>") run as
// a child process for one test: a free loopback port, storage in a fresh temporary folder, no
// authentication, ready once "GET /v2/" answers 200; killed by its pid when the object goes.
// Its log is the file registry.log in the data folder.
//
// Thread safety: one owner, created from the test body's thread (see StandinProcess).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/error.h"
#include "standins/testing/standin_process.h"

namespace standins::testing {

class DockerRegistry {
 public:
  static commons::Result<std::unique_ptr<DockerRegistry>> Start(
      std::string program = "/usr/bin/docker-registry");

  // "http://127.0.0.1:<port>".
  const std::string& base_url() const { return process_->base_url(); }
  uint16_t port() const { return process_->port(); }
  StandinProcess& process() { return *process_; }

 private:
  explicit DockerRegistry(std::unique_ptr<StandinProcess> process)
      : process_(std::move(process)) {}
  std::unique_ptr<StandinProcess> process_;
};

}  // namespace standins::testing
