#include "p2p/client/testing/content.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace p2p::client::testing {

std::string SeededContent(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

}  // namespace p2p::client::testing
