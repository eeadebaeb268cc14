// File contents for the download tests: n bytes that do not compress and differ with the seed,
// the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace p2p::client::testing {

std::string SeededContent(size_t n, uint64_t seed);

}  // namespace p2p::client::testing
