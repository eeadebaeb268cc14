// Compiled into every program and test executable that links commons (not into the library,
// where the linker would drop it).
//
// By default OpenSSL frees its global state in an exit handler of its own. Threads that nobody
// joins (detached tasks, gRPC's pollers) may still be inside OpenSSL then, or end just after:
// the process can hang in that handler, and a thread ending after it loses its per-thread
// state. A process that ends needs no such clean-up, so it is switched off before first use.
#include <openssl/crypto.h>

namespace {

[[gnu::constructor]] void KeepOpenSslStateUntilTheProcessEnds() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
