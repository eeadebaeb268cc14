// The child-process part of the service fixtures (FerrantProcess, PeerProcess): a program started
// over a product home of its own, its output captured in a file, reaped by its pid.
//
// Thread safety: plain functions; a pid belongs to the fixture that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/error.h"

namespace standins::testing {

struct HomeLaunch {
  std::string program;
  std::vector<std::string> args{};
  // TV_PRODUCT_HOME; empty: the variable is removed from the child's environment.
  std::filesystem::path home{};
  // Set after TV_PRODUCT_HOME, so they may override it.
  std::vector<std::pair<std::string, std::string>> env{};
  // Standard output and error, truncated at the start.
  std::filesystem::path output{};
};

// Forks and executes; the child is killed when the parent dies.
commons::Result<pid_t> LaunchInHome(const HomeLaunch& launch);

// Reaps `pid` when it ended within `limit`: its exit status, 128 + the signal when killed by one;
// none while it still runs.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit);

}  // namespace standins::testing
