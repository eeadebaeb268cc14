#include "p2p/client/application/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/sysenv/home/home.h"
#include "p2p/client/application/application.h"
#include "p2p/client/application/exit_status.h"
#include "p2p/client/application/version.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/common/application/application.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/signals/signals.h"

namespace p2p::client::application {
namespace {

constexpr std::string_view kProgramName = "p2p peer";
constexpr std::string_view kServiceName = "peer";

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Ends the process: the other tasks (signal receiver, relays, servers) live until the end, so
// the process leaves without running static destructors under them.
[[noreturn]] void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void StopWith(std::string_view what, const commons::Error& error) {
  std::cerr << what << ": " << error.message() << std::endl;
  EndProcess(kPanicExitStatus);
}

}  // namespace

std::string CommandLineUsage() {
  std::ostringstream usage;
  usage << "Usage of " << kProgramName << ":\n"
        << "  -version\n"
        << "    \tShow peer version and exit\n";
  return usage.str();
}

std::optional<int> ParseCommandFlags(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  bool version = false;
  auto fail = [&](const std::string& message) {
    err << message << "\n" << CommandLineUsage();
    return std::optional<int>(kCommandLineExitStatus);
  };
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument ends the flags
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      if (!value) {
        version = true;
        continue;
      }
      auto parsed = ParseBool(*value);
      if (!parsed) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -version: parse error");
      }
      version = *parsed;
      continue;
    }
    if (name == "h" || name == "help") {
      out << CommandLineUsage();
      return 0;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  if (version) {
    out << PeerVersion().InfoString() << "\n";
    return 0;
  }
  return std::nullopt;
}

int PeerMain(int argc, char** argv) {
  // Before any thread exists: every later thread inherits the blocked signals.
  commons::Channel<int> signals(1);
  p2p::common::signals::RegisterStackDump([signals](int sig) mutable {
    int value = sig;
    (void)signals.TrySend(value);
  });
  const commons::Context ctx = commons::Context::Background();

  auto home = commons::home::Create(kServiceName);
  if (!home) StopWith("Could not create the peer's service home", home.error());

  ExitOnPeerPanic([&] {
    // Every log-file setting at its default, as an empty static record reads.
    config::static_config::ClientConfigPtr empty = config::ClientConfigBuilder().Build()->GetStaticConfig();
    auto bootstrapBearer = p2p::common::InitLogger(ctx, kServiceName, **home, "debug", *empty);
    auto bootstrap = bootstrapBearer->GetLogger("config-bootstrap");

    if (auto exit = ParseCommandFlags(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                                      std::cout, std::cerr)) {
      EndProcess(*exit);
    }

    auto staticConfig = config::static_config::Parse(ctx, *home, *bootstrap);
    if (!staticConfig) StopWith("Could not read the peer configuration", staticConfig.error());

    auto bearer =
        p2p::common::InitLogger(ctx, kServiceName, **home, (*staticConfig)->GetLogLevel(),
                                **staticConfig);
    p2p::common::application::ConfigureHttpRouterAccordingToLogLevel(**staticConfig);

    Run(ctx, bearer, *staticConfig, std::nullopt,
        p2p::common::application::CastOsSignalChannel(ctx, signals));
  });
  EndProcess(0);
}

}  // namespace p2p::client::application
