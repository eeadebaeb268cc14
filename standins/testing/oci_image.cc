#include "standins/testing/oci_image.h"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "standins/common/gzip.h"

namespace standins::testing {
namespace {

namespace primitives = commons::crypto::primitives;

// Stores a blob of the layout; its digest.
commons::Result<std::string> PutBlob(const std::filesystem::path& dir, const std::string& bytes) {
  const std::string hex = primitives::Sha256Hex(bytes);
  std::ofstream out(dir / "blobs" / "sha256" / hex, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return commons::Unexpected(commons::Errorf("write blob %s failed", hex));
  return "sha256:" + hex;
}

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

commons::Result<OciImage> MakeOciImage(const std::filesystem::path& dir, const std::string& tag,
                                       const std::vector<size_t>& layer_sizes) {
  std::error_code ec;
  std::filesystem::create_directories(dir / "blobs" / "sha256", ec);
  if (ec) return commons::Unexpected(commons::Errorf("create %s: %s", dir.string(), ec.message()));
  OciImage image;
  image.layout = dir.string();
  nlohmann::json layers = nlohmann::json::array();
  nlohmann::json diff_ids = nlohmann::json::array();
  for (size_t size : layer_sizes) {
    auto raw = primitives::RandomBytes(size);
    if (!raw) return commons::Unexpected(raw.error());
    auto gz = common::Gzip(*raw);
    if (!gz) return commons::Unexpected(gz.error());
    auto digest = PutBlob(dir, *gz);
    if (!digest) return commons::Unexpected(digest.error());
    image.layer_digests.push_back(*digest);
    diff_ids.push_back("sha256:" + primitives::Sha256Hex(*raw));
    layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                      {"digest", *digest},
                      {"size", gz->size()}});
  }
  const std::string config =
      nlohmann::json{{"architecture", "amd64"},
                     {"os", "linux"},
                     {"config", nlohmann::json::object()},
                     {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
          .dump();
  auto config_digest = PutBlob(dir, config);
  if (!config_digest) return commons::Unexpected(config_digest.error());
  image.config_digest = *config_digest;
  image.manifest = nlohmann::json{{"schemaVersion", 2},
                                  {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                  {"config",
                                   {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                    {"digest", *config_digest},
                                    {"size", config.size()}}},
                                  {"layers", layers}}
                       .dump();
  auto manifest_digest = PutBlob(dir, image.manifest);
  if (!manifest_digest) return commons::Unexpected(manifest_digest.error());
  image.manifest_digest = *manifest_digest;
  nlohmann::json index = {
      {"schemaVersion", 2},
      {"manifests",
       {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
         {"digest", *manifest_digest},
         {"size", image.manifest.size()},
         {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}}}};
  std::ofstream(dir / "index.json") << index.dump();
  std::ofstream(dir / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  return image;
}

commons::Result<ProgramRun> RunSkopeo(const std::vector<std::string>& args,
                                      std::chrono::seconds timeout) {
  // coreutils' timeout ends a skopeo that hangs.
  std::string command = commons::Sprintf("timeout -s KILL %d skopeo", static_cast<int>(timeout.count()));
  for (const auto& arg : args) command += " " + Quote(arg);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return commons::Unexpected(commons::Errorf("popen skopeo failed"));
  ProgramRun run;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), pipe)) > 0) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace standins::testing
