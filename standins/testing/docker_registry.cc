#include "standins/testing/docker_registry.h"

#include <fstream>

#include "commons/base/format.h"
#include "standins/testing/ferrant_process.h"

namespace standins::testing {

commons::Result<std::unique_ptr<DockerRegistry>> DockerRegistry::Start(std::string program) {
  const uint16_t port = FreePort();
  StandinOptions options;
  options.program = "/bin/sh";
  options.ready_path = "/v2/";
  // The registry announces nothing on its standard output: the shell says where it will listen,
  // and readiness is the registry's own answer.
  options.port_args = [port, program](uint16_t, const std::filesystem::path& data_dir) {
    const std::filesystem::path config = data_dir / "config.yml";
    std::ofstream(config) << commons::Sprintf(
        "version: 0.1\n"
        "log:\n  level: warn\n"
        "storage:\n  filesystem:\n    rootdirectory: %s\n  delete:\n    enabled: true\n"
        "http:\n  addr: 127.0.0.1:%d\n",
        (data_dir / "storage").string(), static_cast<int>(port));
    return std::vector<std::string>{
        "-c", commons::Sprintf("echo listening on 127.0.0.1:%d; exec %s serve %s >%s 2>&1",
                               static_cast<int>(port), program, config.string(),
                               (data_dir / "registry.log").string())};
  };
  auto process = StandinProcess::Start(std::move(options));
  if (!process) return commons::Unexpected(process.error());
  return std::unique_ptr<DockerRegistry>(new DockerRegistry(std::move(*process)));
}

}  // namespace standins::testing
