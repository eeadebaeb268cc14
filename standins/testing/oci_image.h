// Test images for the docker registry tests: an OCI image layout made at test time (a config and
// gzip layers of random bytes, so that blobs span several pieces), and skopeo, the registry
// client, run as a program with a deadline.
//
//   auto image = MakeOciImage(dir / "oci", "1.0", {3 << 20, 2 << 20});
//   RunSkopeo({"copy", "--dest-tls-verify=false", "oci:" + image->layout + ":1.0",
//              "docker://127.0.0.1:5000/docker-local/app:1.0"});
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "commons/base/error.h"

namespace standins::testing {

struct OciImage {
  std::string layout;                   // the layout folder
  std::string manifest;                 // the manifest's bytes
  std::string manifest_digest;          // "sha256:<hex>"
  std::string config_digest;            // "sha256:<hex>"
  std::vector<std::string> layer_digests;
};

// A layout in `dir` (created) holding one image tagged `tag`, with a layer of each size (random
// bytes before compression).
commons::Result<OciImage> MakeOciImage(const std::filesystem::path& dir, const std::string& tag,
                                       const std::vector<size_t>& layer_sizes);

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs skopeo with `args`, ended after `timeout`.
commons::Result<ProgramRun> RunSkopeo(const std::vector<std::string>& args,
                                      std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace standins::testing
